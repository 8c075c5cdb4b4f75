// Versions: a parsed version's text parses to the same version, and comparisons are
// antisymmetric (the input holds two versions, split at the first NUL byte).
#include <cstdlib>
#include <string_view>

#include "vek/base/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using vek::base::Version;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cut = text.find('\0');
  auto a = Version::Parse(text.substr(0, cut));
  if (!a) return 0;
  auto again = Version::Parse(a->String());
  if (!again || again->Compare(*a) != 0 || again->String() != a->String()) std::abort();
  if (cut == std::string_view::npos) return 0;
  auto b = Version::Parse(text.substr(cut + 1));
  if (!b) return 0;
  int ab = a->Compare(*b), ba = b->Compare(*a);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  return 0;
}
