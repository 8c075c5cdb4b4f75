/*
 * Parses loose version texts into a list of numbers, a pre-release part and metadata, and orders
 * them. Parse cuts the text from both ends: the "v" first, then everything from the first "+",
 * then the leading numbers, with the remainder as pre-release. Compare looks at the numbers and
 * asks comparePre only when they are equal.
 */
#include "vek/base/semver.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vek/base/text.hpp"

namespace vek::base {
namespace {

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '~'; }

// Dot-separated identifiers of [0-9A-Za-z-~], none empty.
bool validIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view part : Split(s, '.')) {
    if (part.empty()) return false;
    for (char c : part)
      if (!identChar(c)) return false;
  }
  return true;
}

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Compares identifier by identifier; the first difference decides. "rc.9" is below "rc.10" because
// 9 and 10 are numeric, but "RC10" is below "RC3" because those compare as text.
int comparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is higher than its pre-releases
  if (b.empty()) return -1;
  auto pa = Split(a, '.'), pb = Split(b, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = numeric(pa[i]), nb = numeric(pb[i]);
    if (na && nb) {
      // Without leading zeros the longer number is the larger one, so digits of any length compare
      // without conversion or overflow.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers are lower than alphanumeric ones
    } else if (pa[i] != pb[i]) {
      return pa[i] < pb[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal: the shorter list is lower, as "rc" is below "rc.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

std::expected<Version, Error> Version::Parse(std::string_view text) {
  auto malformed = [&] { return std::unexpected(Error(fmt::format("Malformed version: {}", text))); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  // Metadata goes first, so that a "-" inside it, as in "1.0.0+a-b", is not taken for the start of
  // a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    v.metadata_ = std::string(s.substr(plus + 1));
    if (!validIdentifiers(v.metadata_)) return malformed();
    s = s.substr(0, plus);
  }
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return malformed();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, n);
    // A number too large for 64 bits is reported as malformed.
    if (ec != std::errc() || end != s.data() + i) return malformed();
    v.numbers_.push_back(n);
    // A dot is consumed only when a digit follows. In "1.2.x" the rest is ".x", which is refused
    // below.
    if (i < s.size() && s[i] == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      ++i;
      continue;
    }
    break;
  }
  std::string_view rest = s.substr(i);
  if (!rest.empty()) {
    // One "-" is dropped, while a letter or "~" stays in the part: "1.6.20~ds1" keeps "~ds1" and
    // "24.4.2-RC3" keeps "RC3".
    if (rest[0] == '-')
      rest.remove_prefix(1);
    else if (!std::isalpha(static_cast<unsigned char>(rest[0])) && rest[0] != '~')
      return malformed();
    if (!validIdentifiers(rest)) return malformed();
    v.pre_ = std::string(rest);
  }
  while (v.numbers_.size() < 3) v.numbers_.push_back(0);
  return v;
}

int Version::Compare(const Version& other) const {
  std::size_t n = std::max(numbers_.size(), other.numbers_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing numbers count as 0, so 1.2.3 equals 1.2.3.0.
    std::uint64_t a = i < numbers_.size() ? numbers_[i] : 0, b = i < other.numbers_.size() ? other.numbers_[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return comparePre(pre_, other.pre_);
}

std::string Version::String() const {
  std::string out = fmt::format("{}", fmt::join(numbers_, "."));
  // The "-" is written even if the parsed text had none: "1.6.20~ds1" comes out as "1.6.20-~ds1",
  // which parses to the same parts.
  if (!pre_.empty()) out += "-" + pre_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

}  // namespace vek::base
