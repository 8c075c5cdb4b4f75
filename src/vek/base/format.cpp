/*
 * Expands printf-style messages in one pass over the format. Sprintf copies plain text, parses
 * each specification with readNumber, turns the next argument into text (through fixed for %f) and
 * lets pad bring it to width. Malformed specifications are copied out, not rejected, so any text
 * can serve as a format.
 */
#include "vek/base/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vek/base/text.hpp"

namespace vek::base {
namespace {

// Widths and precisions stop growing here: texts from peers are printed as formats too, and
// "%9999999999d" must neither overflow nor fill memory. Our own messages need two digits.
constexpr int kLargestWidth = 999;

// Leaves `i` on the first character that is not a digit and gives 0 when there are none. Clamping
// at every step keeps the product within 9999: "12345" goes 1, 12, 123, 999, 999.
int readNumber(std::string_view format, std::size_t& i) {
  int n = 0;
  while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
    n = std::min(kLargestWidth, n * 10 + (format[i++] - '0'));
  return n;
}

std::string pad(std::string text, int width, bool left, bool zero) {
  // Width counts characters, not bytes.
  int length = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so "é" counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++length;
  if (width <= length) return text;
  std::string fill(static_cast<std::size_t>(width - length), zero && !left ? '0' : ' ');
  if (left) return text + fill;
  // Zeros go between sign and digits: "-5" at width 5 becomes "-0005".
  if (zero && !text.empty() && (text[0] == '-' || text[0] == '+')) return text.substr(0, 1) + fill + text.substr(1);
  return fill + text;
}

std::string fixed(const Arg& arg, int precision) {
  const auto& v = arg.Get();
  double d = 0;
  if (const auto* x = std::get_if<double>(&v))
    d = *x;
  else if (const auto* i = std::get_if<std::int64_t>(&v))
    d = static_cast<double>(*i);
  else if (const auto* u = std::get_if<std::uint64_t>(&v))
    d = static_cast<double>(*u);
  else
    return arg.Text();
  // Six decimals are the printf default when no precision is given.
  return fmt::format("{:.{}f}", d, precision < 0 ? 6 : precision);
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    std::size_t start = i++;
    bool left = false, zero = false;
    while (i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '+' || format[i] == ' ')) {
      left |= format[i] == '-';
      zero |= format[i] == '0';
      ++i;
    }
    int width = readNumber(format, i), precision = -1;
    // The increment steps over the point; "%.f" therefore has precision 0, not the default.
    if (i < format.size() && format[i] == '.') precision = readNumber(format, ++i);
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    char verb = format[i];
    // Only a bare "%%" is an escape; "%5%" falls through and is copied as an unknown verb.
    if (verb == '%' && i == start + 1) {
      out += '%';
      continue;
    }
    bool known = verb == 's' || verb == 'v' || verb == 'd' || verb == 'q' || verb == 'f';
    // Tested before `next` moves, so an unknown verb uses up no argument.
    if (!known || next >= args.size()) {
      out.append(format.substr(start, i - start + 1));
      continue;
    }
    const Arg& arg = args[next++];
    std::string text = verb == 'q' ? Quote(arg.Text()) : verb == 'f' ? fixed(arg, precision) : arg.Text();
    if (verb == 's' && precision >= 0 && text.size() > static_cast<std::size_t>(precision))
      text.resize(static_cast<std::size_t>(precision));
    out += pad(std::move(text), width, left, zero);
  }
  return out;
}

}  // namespace vek::base
