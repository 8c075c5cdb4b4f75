// The message formatter: texts of the engine and the service are printed as formats.
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "vek/base/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::vector<vek::base::Arg> args{"text", 42, 2.5, true, std::uint64_t{7}, -1};
  std::ignore = vek::base::Sprintf(std::string_view(reinterpret_cast<const char*>(data), size), args);
  return 0;
}
