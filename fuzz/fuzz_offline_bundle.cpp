// An offline bundle's manifest as it arrives from elsewhere: a manifest that reads writes back to
// one that reads the same, and its blobs of the whole are those its images name.
#include <cstdlib>
#include <string_view>

#include "vek/actions/bundle_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = vek::actions::ParseBundleManifest(text);
  if (!manifest) return 0;
  auto again = vek::actions::ParseBundleManifest(vek::actions::ManifestText(*manifest));
  if (!again || vek::actions::ManifestText(*again) != vek::actions::ManifestText(*manifest)) std::abort();
  std::uint64_t count = 0;
  for (const auto& blob : vek::actions::BlobsOf(*manifest)) (void)blob, ++count;
  if (count != manifest->Blobs.Count) std::abort();
  return 0;
}
