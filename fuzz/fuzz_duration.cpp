// Durations as the configuration gives them ("1h30m", "90s").
#include <string_view>
#include <tuple>

#include "vek/base/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::ignore = vek::base::ParseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
