// ParseJSON and ToJSON.

#include <charconv>
#include <cmath>

#include "vek/deploy/values.hpp"

namespace vek::deploy {
namespace {

// Every number read from a file is a double.
std::expected<void, base::Error> normaliseNumbers(Values& v, int depth) {
  // Checked before going deeper, so recursion is bounded by kMaxDepth however deeply the input
  // nests. The root counts as depth 0.
  if (depth > kMaxDepth) return std::unexpected(DepthError("json"));
  // Also true for unsigned numbers, which are read as such so that values above the signed 64-bit
  // maximum do not turn negative. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                               : static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v)
      if (auto done = normaliseNumbers(child, depth + 1); !done) return done;
  }
  return {};
}

}  // namespace

std::expected<Values, base::Error> ParseJSON(std::string_view text) {
  // The parser itself keeps its own stack; the depth is checked on the result.
  Values v = Values::parse(text, nullptr, false);
  // Exceptions are switched off in the parse call, so bad input shows up as a discarded value.
  if (v.is_discarded()) return std::unexpected(base::Error("json: invalid document"));
  if (auto done = normaliseNumbers(v, 0); !done) return std::unexpected(done.error());
  return v;
}

namespace {

std::string jsonNumber(double d) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(d)) return "null";
  double a = std::abs(d);
  char buf[64];
  // Zero is excluded because it would otherwise fall under the small-number limit; it is written
  // as "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", as the service's own encoder writes it.
    auto e = s.find("e-0");
    // Only a two-digit exponent with a leading zero at the very end is shortened, so "1e-10" stays
    // as it is.
    if (e != std::string::npos && e + 4 == s.size()) s.erase(e + 2, 1);
    return s;
  }
  // Gives the shortest digits that read back as the same double, without a trailing ".0": 3128.0
  // becomes "3128".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void jsonString(const std::string& text, std::string& out) {
  // nlohmann's escaping, then the HTML-sensitive characters and the line separators.
  std::string quoted = Values(text).dump(-1, ' ', false, Values::error_handler_t::replace);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (quoted.compare(i, 3, "\xe2\x80\xa8") == 0)
      out += "\\u2028", i += 2;
    else if (quoted.compare(i, 3, "\xe2\x80\xa9") == 0)
      out += "\\u2029", i += 2;
    else
      out += c;
  }
}

void jsonWrite(const Values& v, std::string& out) {
  switch (v.type()) {
    case Values::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        jsonString(key, out);
        out += ':';
        jsonWrite(value, out);
      }
      out += '}';
      return;
    }
    case Values::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        jsonWrite(v[i], out);
      }
      out += ']';
      return;
    }
    case Values::value_t::string: jsonString(v.get<std::string>(), out); return;
    case Values::value_t::number_float: out += jsonNumber(v.get<double>()); return;
    // Null, booleans and integers that did not come through ParseJSON need no special form.
    default: out += v.dump(); return;
  }
}

}  // namespace

std::string ToJSON(const Values& v) {
  std::string out;
  jsonWrite(v, out);
  return out;
}

}  // namespace vek::deploy
