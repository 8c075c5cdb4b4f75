// YAML into values, and the property that what the writer writes reads back as the same tree.
#include <cstdlib>
#include <string_view>

#include "vek/deploy/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vek::deploy::ParseYAML(text);
  if (!tree) return 0;
  auto written = vek::deploy::ToYAML(*tree);
  if (!written) return 0;  // a text that is not UTF-8 cannot be written: an error, not a change
  auto again = vek::deploy::ParseYAML(*written);
  // JSON text compares NaN equal to NaN (both null).
  if (!again || vek::deploy::ToJSON(*again) != vek::deploy::ToJSON(*tree)) std::abort();
  return 0;
}
