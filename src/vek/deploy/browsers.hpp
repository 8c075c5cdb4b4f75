#pragma once
// The browser catalogue the selenium proxy reads: per browser a default version and the
// images of each version.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::deploy {

struct Browser {
  Values Image;  // in the catalogue a text: the full image reference
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Tmpfs;  // left out when empty
  std::int64_t ShmSize = 0;                  // left out when 0
  std::string Mem;                           // left out when empty
  std::string Cpu;                           // left out when empty
};

// Firefox and Chrome have the same shape.
struct BrowserFamily {
  std::string Default;
  std::map<std::string, Browser> Versions;
};
using Firefox = BrowserFamily;
using Chrome = BrowserFamily;

struct Browsers {
  BrowserFamily Firefox;
  BrowserFamily Chrome;

  // Compact JSON, fields in declaration order, version keys sorted; "" if encoding fails.
  std::string GetString() const;
  // The image of every Firefox version, then of every Chrome version.
  std::vector<std::string> GetAllImages() const;
};

// Decodes the catalogue; keys are matched without regard to case, unknown keys ignored.
std::expected<Browsers, base::Error> NewBrowsers(std::string_view json);

}  // namespace vek::deploy
