// --set expressions: any text parses or fails cleanly, within the nesting and size limits.
#include <string_view>
#include <tuple>

#include "vek/deploy/set_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vek::deploy::Values values = vek::deploy::EmptyTable();
  std::ignore = vek::deploy::ParseInto(text, values);
  std::ignore = vek::deploy::MaskSetExpression(text);
  return 0;
}
