#pragma once
// Loose semantic versions as installers and engines write them: an optional "v", dotted
// numbers (padded to three), a pre-release part after "-" or straight after the numbers
// ("1.6.20~ds1", "24.4.2-RC3") and build metadata after "+" (ignored when comparing).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vek/base/error.hpp"

namespace vek::base {

class Version {
 public:
  static std::expected<Version, Error> Parse(std::string_view text);

  // -1, 0 or 1; numbers first, then pre-release precedence (Semantic Versioning 2.0.0).
  int Compare(const Version& other) const;
  bool operator<(const Version& other) const { return Compare(other) < 0; }

  // Numbers joined by dots (at least three), then "-" pre-release, then "+" metadata.
  std::string String() const;

 private:
  std::vector<std::uint64_t> numbers_;
  std::string pre_;
  std::string metadata_;
};

}  // namespace vek::base
