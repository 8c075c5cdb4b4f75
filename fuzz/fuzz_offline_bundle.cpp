// An offline bundle as it arrives from elsewhere: its manifest (a manifest that reads writes
// back to one that reads the same) and an image archive's own manifest.json inside its tar
// framing (read from a file in memory: never a crash, never a read past the end).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <tuple>

#include "vek/actions/offline_bundle.hpp"
#include "vek/base/fd.hpp"
#include "vek/runtime/image_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = vek::actions::ParseBundleManifest(text)) {
    auto again = vek::actions::ParseBundleManifest(vek::actions::ManifestText(*manifest));
    if (!again || vek::actions::ManifestText(*again) != vek::actions::ManifestText(*manifest)) std::abort();
  }
  vek::base::Fd file(::memfd_create("archive", MFD_CLOEXEC));
  if (!file.Valid() || ::write(file.Get(), data, size) != static_cast<ssize_t>(size)) return 0;
  std::ignore = vek::runtime::ReadArchive(file.Get());
  return 0;
}
