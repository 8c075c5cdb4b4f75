// JSON into values, and the property that a tree written as JSON reads back as the same tree.
#include <cstdlib>
#include <string_view>

#include "vek/deploy/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vek::deploy::ParseJSON(text);
  if (!tree || !vek::deploy::CheckDepth(*tree)) return 0;
  std::string written = vek::deploy::ToJSON(*tree);
  auto again = vek::deploy::ParseJSON(written);
  // Equal as values: -0 reads back as 0, which compares equal.
  if (!again || *again != *tree) std::abort();
  return 0;
}
