/*
 * Judges by a key's spelling whether its value is secret, and applies that one test to trees and
 * to env text. MaskSecrets and CollectSecretValues descend through tables and lists until they
 * meet a secret key; there the first replaces the whole subtree and the second gathers the texts
 * and numbers in it. Keys alone decide, so a password stored under an ordinary key passes through
 * unmasked and uncollected.
 */
#include "vek/deploy/secrets.hpp"

#include <algorithm>
#include <cctype>

namespace vek::deploy {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A key that ends in "key" as a word: the whole key, after a separator, or a camel-case "Key".
bool endsInKeyWord(std::string_view key) {
  // Without this guard the subtraction below would wrap around for shorter keys.
  if (key.size() < 3) return false;
  std::string_view tail = key.substr(key.size() - 3);
  if (lower(tail) != "key") return false;
  if (key.size() == 3) return true;
  char before = key[key.size() - 4];
  if (before == '_' || before == '-' || before == '.') return true;
  // "apiKey", "sshKEY": the word starts with a capital after a lower-case letter or digit.
  if (tail[0] == 'K' && !std::isupper(static_cast<unsigned char>(before))) return true;
  // All capitals: "API_KEY" is caught above, "APIKEY" here.
  bool capitals = std::none_of(key.begin(), key.end(), [](unsigned char c) { return std::islower(c); });
  if (capitals) return true;
  // Words that are keys themselves.
  std::string whole = lower(key);
  // Reached by keys with no visible word boundary: "myapikey" matches here, "monkey" does not.
  for (const char* word : {"apikey", "hotkey", "passkey", "privkey", "pubkey", "secretkey", "accesskey", "licensekey"})
    if (whole.ends_with(word)) return true;
  return false;
}

// Takes everything below a secret key without looking at inner keys, so {"secret": {"user": "x"}}
// yields "x".
void collect(const Values& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_number()) {
    // As the cache and the rendered files write it: 123456789, not 123456789.0.
    Values one = Values::array({v});
    // The number is written inside a one-element list and the brackets are cut off: "[42]" becomes
    // "42".
    std::string text = ToJSON(one);
    out.push_back(text.substr(1, text.size() - 2));
  } else if (v.is_structured()) {
    for (const auto& item : v) collect(item, out);
  }
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string l = lower(key);
  // Matches anywhere in the key, so "tokenizer" counts as secret too.
  for (const char* word : {"password", "passwd", "token", "secret"})
    if (l.find(word) != std::string::npos) return true;
  return endsInKeyWord(key);
}

// Appends without clearing `out` or dropping duplicates, so one list can gather from several
// trees.
void CollectSecretValues(const Values& values, std::vector<std::string>& out) {
  if (values.is_array())
    for (const auto& item : values) CollectSecretValues(item, out);
  if (!values.is_object()) return;
  for (const auto& [key, value] : values.items()) {
    if (IsSecretKey(key))
      collect(value, out);
    else
      CollectSecretValues(value, out);
  }
}

std::string MaskSecretEnvLines(std::string_view envFile) {
  std::string out;
  std::size_t start = 0;
  while (start < envFile.size()) {
    std::size_t end = envFile.find('\n', start);
    std::string_view line = envFile.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t eq = line.find('=');
    bool comment = !line.empty() && line.front() == '#';
    // The first '=' splits the line, so "API_TOKEN=a=b" becomes "API_TOKEN=***".
    if (!comment && eq != std::string_view::npos && eq + 1 < line.size() && IsSecretKey(line.substr(0, eq)))
      out.append(line.substr(0, eq + 1)).append("***");
    else
      out.append(line);
    // A last line without a newline gets none, which keeps the text's ending as it was.
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

Values MaskSecrets(const Values& v) {
  if (v.is_array()) {
    Values out = Values::array();
    for (const auto& item : v) out.push_back(MaskSecrets(item));
    return out;
  }
  if (!v.is_object()) return v;
  Values out = Values::object();
  // The mask hides the value's type as well: a number, a null or a whole table under a secret key
  // becomes the same text.
  for (const auto& [key, value] : v.items()) out[key] = IsSecretKey(key) ? Values("***") : MaskSecrets(value);
  return out;
}

}  // namespace vek::deploy
