/*
 * Parses a signed run of number and unit pairs into nanoseconds, one pair per loop pass, summed in
 * an unsigned total. The sign is read once at the front and applied last, so "-1h30m" is minus
 * ninety minutes.
 */
#include "vek/base/duration.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

#include "vek/base/text.hpp"

namespace vek::base {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// The micro sign and the Greek letter mu look alike but are different bytes, so both spellings are
// listed.
constexpr Unit kUnits[] = {{"ns", 1},       {"us", 1000},      {"\u00b5s", 1000},         {"\u03bcs", 1000},
                           {"ms", 1000000}, {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000}};

}  // namespace

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  auto invalid = [&] { return std::unexpected(Error(fmt::format("time: invalid duration {}", Quote(text)))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, with or without a sign; "00" falls through and fails for its missing
  // unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    // The number: digits, an optional fraction.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so whole stays within kMax; after an overflow the remaining
      // digits are still skipped and the error is returned below.
      if (whole > (kMax - static_cast<std::uint64_t>(s[i] - '0')) / 10)
        overflow = true;
      else
        whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    bool hadWhole = i > 0;
    double fraction = 0, scale = 1;
    bool hadFraction = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        fraction += (s[i] - '0') * scale;
        hadFraction = true;
        ++i;
      }
    }
    // "1.s" and ".5s" are accepted, a full stop without digits is not.
    if (overflow || (!hadWhole && !hadFraction)) return invalid();
    s.remove_prefix(i);
    // The unit runs to the next digit or full stop.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    // A space or a second sign ends up in the unit's name, so "1h-5m" fails on the unknown unit
    // "h-".
    std::string_view unitName = s.substr(0, u);
    if (unitName.empty()) return std::unexpected(Error(fmt::format("time: missing unit in duration {}", Quote(text))));
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits)
      if (candidate.name == unitName) unit = &candidate;
    if (unit == nullptr)
      return std::unexpected(Error(fmt::format("time: unknown unit {} in duration {}", Quote(unitName), Quote(text))));
    s.remove_prefix(u);
    // Dividing the limit keeps the product from overflowing. For "1.5h", 3600000000000 plus half
    // of that gives 5400000000000; a part below one nanosecond is cut off.
    if (whole > kMax / unit->nanos) return invalid();
    std::uint64_t value = whole * unit->nanos + static_cast<std::uint64_t>(fraction * static_cast<double>(unit->nanos));
    if (value > kMax || total > kMax - value) return invalid();
    total += value;
  }
  // The total is at most the int64 maximum, so neither the cast nor the negation can overflow.
  auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace vek::base
