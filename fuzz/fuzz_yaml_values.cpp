// YAML into values, and the property that what the writer writes reads back as the same tree.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "vek/deploy/values.hpp"

namespace {

// The same tree: the same kinds, keys and items, and numbers equal with their sign (-0.0 is
// not 0), a NaN equal to a NaN.
bool same(const vek::deploy::Values& a, const vek::deploy::Values& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !same(*i, *j)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vek::deploy::ParseYAML(text);
  if (!tree) return 0;
  auto written = vek::deploy::ToYAML(*tree);
  if (!written) return 0;  // a text that is not UTF-8 cannot be written: an error, not a change
  auto again = vek::deploy::ParseYAML(*written);
  if (!again || !same(*again, *tree)) std::abort();
  return 0;
}
