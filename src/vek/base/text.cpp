/*
 * Turns text into the forms that logs, terminals, URLs and JSON need, and finds secrets in
 * whichever of those forms they appear. The functions share no state and hand back new values,
 * except that Split returns views into its input. The escaping functions walk UTF-8 one code point
 * at a time and step over a single byte where decoding fails. MaskEach builds on SecretForms,
 * which in turn calls the JSON, percent and Base64 encoders here, so a change to one of those
 * encoders also changes what gets masked.
 */
#include "vek/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vek::base {
namespace {

// Length of the UTF-8 sequence starting at text[i] and its code point, or 0 when invalid.
std::size_t decodeRune(std::string_view text, std::size_t i, char32_t& rune) {
  // Through unsigned char, since a plain char may be signed and a byte from 0x80 up would then
  // shift as a negative number.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // The lead byte's high bits give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
  // continuation byte (10xxxxxx) in the lead place gives 0. The caller must pass an i inside the
  // text.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  char32_t r = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC, the
    // euro sign.
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length, so C0 80, two bytes for the value 0, fails because 0 is below 0x80.
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    std::size_t len = decodeRune(text, i, rune);
    // Only the one bad byte is written and skipped, so a valid sequence right after it is still
    // read whole.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Besides the controls, the byte order mark and the line and paragraph separators (U+2028,
        // U+2029) are escaped, as they are invisible or break a line.
        if (rune < 0x20 || rune == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if ((rune >= 0x80 && rune < 0xA0) || rune == 0xFEFF || (rune >= 0x2028 && rune <= 0x2029)) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // 64 characters are enough for both forms: the fixed one is reached only for exponents from -4
  // to 5, with at most 17 significant digits.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exponent = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  // s views buf, so it is copied out here before the fixed form overwrites buf. 1000000 has
  // exponent 6 and stays "1e+06"; 123456 has exponent 5 and goes on to "123456".
  if (exponent < -4 || exponent >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Plain ranges instead of isalnum keep the locale out of it. Each byte of a multi-byte
    // character is encoded on its own: C3 A4 becomes "%C3%A4".
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string TrimSpace(std::string_view text) {
  const char* ws = " \t\n\r\v\f";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change, so the bytes of multi-byte characters survive and the length stays
  // the same.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // cp is built up in place, so after a return of 0 it may hold a partial value; read it only when
  // the length is not 0.
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsValidUTF8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = DecodeUTF8(s, i, cp);
    // An empty text never gets here and counts as valid.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// A text as JSON writes it inside quotes; `markup` also escapes <, > and & as \u00XX (as the
// values' own writer does).
std::string jsonEscaped(std::string_view text, bool markup) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through unchecked, so invalid UTF-8 in a secret stays as it is.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20 || (markup && (c == '<' || c == '>' || c == '&')))
          out += fmt::format("\\u{:04x}", u);
        else
          out += c;
    }
  }
  return out;
}

// Differs from Base64URL in two alphabet characters only, so the padding is the same.
std::string base64Standard(std::string_view data) {
  std::string out = Base64URL(data);
  for (char& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return out;
}

}  // namespace

std::vector<std::string> SecretForms(const std::string& secret) {
  std::vector<std::string> forms;
  if (secret.empty()) return forms;
  auto add = [&forms](std::string form) {
    // A secret without special characters gives the same text for several forms; the search keeps
    // one of each and the order in which they were added.
    if (!form.empty() && std::ranges::find(forms, form) == forms.end()) forms.push_back(std::move(form));
  };
  add(secret);
  add(jsonEscaped(secret, false));
  add(jsonEscaped(secret, true));
  std::string percent = QueryEscape(secret);
  add(percent);
  std::string lowerPercent = percent;
  // Lowers just the two digits after each "%", so "A/b" goes from "A%2Fb" to "A%2fb" and the
  // letters of the secret keep their case.
  for (std::size_t at = lowerPercent.find('%'); at != std::string::npos; at = lowerPercent.find('%', at + 1))
    for (std::size_t i = at + 1; i < at + 3 && i < lowerPercent.size(); ++i)
      lowerPercent[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerPercent[i])));
  add(lowerPercent);
  // As the env file carries it inside double quotes (a value with a single quote), and as
  // compose's documents write a literal "$".
  std::string envQuoted, dollars;
  // For a$b this gives a\$b for the env file and a$$b for compose.
  for (char c : secret) {
    if (c == '\\' || c == '"' || c == '$') envQuoted += '\\';
    envQuoted += c;
    dollars += c == '$' ? "$$" : std::string(1, c);
  }
  add(envQuoted);
  add(dollars);
  // Base64 of the secret alone (as a header or a file holds it), padded and not; a short
  // secret's would be a few letters found in any text.
  if (secret.size() < 6) return forms;
  // The loop takes each encoding by value, so the padding can be cut off after the padded form is
  // added.
  for (std::string encoded : {base64Standard(secret), Base64URL(secret)}) {
    add(encoded);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    add(encoded);
  }
  return forms;
}

std::string MaskEach(std::string text, std::vector<std::string> secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets)
    for (auto& form : SecretForms(secret)) forms.push_back(std::move(form));
  // The forms of all secrets go into one list before sorting, so the order by length holds across
  // secrets. With "abc" and "abcdef", masking the shorter first would leave "***def".
  secrets = std::move(forms);
  std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search goes on behind the three stars just written; otherwise a secret made of stars
    // would be found again in its own mask.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    // For "a..b" start goes 0, 2, 3 and gives "a", "" and "b". After a trailing separator start
    // equals the size, which substr allows, and the last part is empty.
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string Base64URL(std::string_view data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap round for input shorter than two bytes. The
  // loop leaves zero, one or two bytes.
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == data.size()) {
    // One byte left fills two letters: "M" (0x4D) gives 19 and 16, so "TQ==". Two bytes left fill
    // three letters: "Ma" gives "TWE=".
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is kept and overwritten for each letter of a; row[j] is the
  // distance from the part of a read so far to the first j letters of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because it is the diagonal value of the next column. For
      // "ab" and "b" the last cell goes 1, 1, so the distance is 1.
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string HostAndPort(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view host = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The path is cut off first, so an "@" in it does not count. The last "@" is taken, as a
  // password may hold one too.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return std::string(host);
}

std::string HostOf(std::string_view url) {
  std::string host = HostAndPort(url);
  // Brackets are tested before the port, since the last colon of "[::1]" belongs to the address.
  if (host.starts_with('[')) return host.substr(1, host.find(']') - 1);
  if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
  return host;
}

std::string ByteSize(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
  // KiB and MiB are rounded up, so one byte shows as "1 KiB" and 1 MiB plus a byte as "2 MiB"; GiB
  // is rounded to one decimal.
  if (bytes >= kMiB) return fmt::format("{} MiB", (bytes + kMiB - 1) / kMiB);
  return fmt::format("{} KiB", (bytes + 1023) / 1024);
}

// Walks the text as Quote does but leaves quotes and backslashes alone, so the result cannot be
// turned back into the input. Newlines and tabs are escaped too ("\x0a", "\x09"), which keeps the
// text on one line.
std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t length = DecodeUTF8(text, i, cp);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7f)
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else if (cp >= 0x80 && cp < 0xa0)
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace vek::base
