// The cache file's reader: any content reads as some record, which encodes again.
#include <string_view>
#include <tuple>

#include "vek/state/cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  vek::state::Cache record = vek::state::InitCache();
  vek::state::parseData(std::string_view(reinterpret_cast<const char*>(data), size), record);
  std::ignore = record.Encode();
  std::ignore = record.LogText();
  return 0;
}
