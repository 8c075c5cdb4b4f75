// Merging and coalescing two trees read from the input (split at the first NUL byte).
#include <string_view>
#include <tuple>

#include "vek/deploy/merge.hpp"
#include "vek/deploy/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cut = text.find('\0');
  auto a = vek::deploy::ParseYAML(text.substr(0, cut));
  auto b = vek::deploy::ParseYAML(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
  if (!a || !b) return 0;
  std::ignore = vek::deploy::mergeMaps(*a, *b);
  std::ignore = vek::deploy::CoalesceValues(*a, *b);
  return 0;
}
