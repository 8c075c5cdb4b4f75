// What a registry sends before a pull: the WWW-Authenticate challenge of a token service, the
// image reference the values name, and the manifest or index of an image (weighed, or read for
// its blobs). Each is read without
// a crash whatever it holds; the first byte chooses the reader.
#include <cstdlib>
#include <string>

#include "vek/service/registry_login.hpp"
#include "vek/service/registry_manifests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto challenge = vek::service::ParseChallenge(text);
      // Parameters have names; a Bearer challenge has its scheme.
      for (const auto& param : challenge.Params)
        if (param.first.empty()) std::abort();
      break;
    }
    case 1: {
      auto reference = vek::service::ParseImageReference(text);
      // Both parts go into a URL path: never empty, never a way out of it.
      if (reference && (reference->Repository.empty() || reference->Reference.empty() ||
                        reference->Reference.find_first_of("/?#") != std::string::npos ||
                        reference->Repository.find_first_of("?#") != std::string::npos))
        std::abort();
      break;
    }
    case 3: {
      // What a bundle is fetched by: every digest it takes names a SHA-256 whole.
      vek::service::FetchedImage image;
      if (vek::service::ReadImageManifest(text, image)) {
        if (image.Config.size() != 71 || !image.Config.starts_with("sha256:")) std::abort();
        for (const auto& [digest, bytes] : image.Layers)
          if (digest.size() != 71 || !digest.starts_with("sha256:")) std::abort();
      }
      break;
    }
    default: {
      auto read = vek::service::ReadManifest(text, vek::service::Platform{"linux", "amd64", ""});
      // An answer is either the next manifest to read or the sizes, never both.
      if (read && !read->Next.empty() && !read->Sizes.empty()) std::abort();
      break;
    }
  }
  return 0;
}
