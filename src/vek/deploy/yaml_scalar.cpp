/*
 * Decides the type of a plain scalar by trying null words, boolean words, integers and floats in
 * that order, and keeps the text when none fits. The two number parsers return nothing for a form
 * they don't accept, which passes the text on to the next step. Both must consume the whole text,
 * so "1.2.3" and "2024-01-01" stay text.
 */
#include "vek/deploy/yaml_scalar.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

namespace vek::deploy {
namespace {

// Matched exactly as listed: "TRUE" is a boolean, but "tRUE" stays text.
const char* const kTrueWords[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
const char* const kFalseWords[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// An integer as YAML 1.1 writes it: decimal, 0x hex, 0o or leading-0 octal, 0b binary,
// with an optional sign; underscores are ignored.
std::optional<double> parseInt(std::string plain) {
  // Underscores go first, so they may also stand next to a sign or prefix: "1_000" is 1000.
  std::erase(plain, '_');
  std::string_view s = plain;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The prefix sets the base and is cut off: "-0x1F" gives -31 and "010" gives 8. The size tests
  // keep a lone "0" decimal.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O'))
    base = 8, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
    base = 2, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0')
    base = 8, s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  // An unsigned from_chars takes no sign, so "--5" fails here after its first minus is removed.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // "08" stops at a digit octal doesn't have, and a decimal above 64 bits overflows; parseFloat
  // then reads both as decimal numbers.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Magnitudes above 2^53 may be rounded to the nearest double.
  double d = static_cast<double>(magnitude);
  return negative ? -d : d;
}

std::optional<double> parseFloat(std::string plain) {
  std::erase(plain, '_');
  static const char* const kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  for (const char* w : kInf)
    if (plain == w) return INFINITY;
  if (plain == "-.inf" || plain == "-.Inf" || plain == "-.INF") return -INFINITY;
  if (plain == ".nan" || plain == ".NaN" || plain == ".NAN") return NAN;
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  // Moves the shared position past a run of digits and returns its length, so that callers can
  // refuse an empty run.
  auto digits = [&] {
    std::size_t start = i;
    while (i < plain.size() && std::isdigit(static_cast<unsigned char>(plain[i]))) ++i;
    return i - start;
  };
  if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
  if (i < plain.size() && plain[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
  } else {
    if (digits() == 0) return std::nullopt;
    if (i < plain.size() && plain[i] == '.') {
      ++i;
      // The count is ignored because "5." is a valid float without digits after the point.
      digits();
    }
  }
  if (i < plain.size() && (plain[i] == 'e' || plain[i] == 'E')) {
    ++i;
    if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // The scan has to reach the end before from_chars runs, since from_chars alone would also take
  // words such as "inf".
  if (i != plain.size()) return std::nullopt;
  // std::from_chars accepts a leading minus but no plus.
  const char* begin = plain.c_str() + (plain[0] == '+' ? 1 : 0);
  double d = 0;
  auto [end, ec] = std::from_chars(begin, plain.c_str() + plain.size(), d);
  // A number outside the range of double, such as 1e999, is refused and so remains text.
  if (ec != std::errc() || end != plain.c_str() + plain.size()) return std::nullopt;
  return d;
}

}  // namespace

Values ResolvePlain(const std::string& text) {
  if (isNullWord(text)) return nullptr;
  for (const char* w : kTrueWords)
    if (text == w) return true;
  for (const char* w : kFalseWords)
    if (text == w) return false;
  // Only these first characters can start a number, so other texts skip both parsers. The original
  // text is returned, underscores included.
  if (!text.empty() &&
      (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '+' || text[0] == '-' || text[0] == '.')) {
    if (auto i = parseInt(text)) return *i;
    if (auto f = parseFloat(text)) return *f;
  }
  return text;
}

}  // namespace vek::deploy
