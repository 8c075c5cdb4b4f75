#pragma once
// What an image weighs before it is pulled: the registry's manifest for the host's platform
// lists the compressed size of its configuration and of every layer.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"
#include "vek/service/http_client.hpp"

namespace vek::service {

// "host[:port]/path/name:tag" (or "@sha256:..."); the registry part is there only when the
// first component names a host (holds a dot or a colon, or is "localhost").
struct ImageReference {
  std::string Registry;    // "registry.example:5000"; empty for the engine's default registry
  std::string Repository;  // "vek/redis"
  std::string Reference;   // the tag or digest; "latest" when none is given
};
std::optional<ImageReference> ParseImageReference(const std::string& text);

// The platform whose entry of a multi-platform image is pulled ("linux", "amd64", "").
struct Platform {
  std::string OS = "linux";
  std::string Architecture;
  std::string Variant;
};
Platform HostPlatform();  // from the machine's hardware name

// Blob digest -> compressed bytes.
using Blobs = std::map<std::string, std::uint64_t>;

// What one manifest the registry sent says: an index names the digest of the platform's image
// manifest to read next (Next); an image manifest gives its configuration's and layers' sizes
// (Sizes).
struct ManifestAnswer {
  std::string Next;
  service::Blobs Sizes;
};
// Reads a manifest or index body for `platform`; an error says what it lacks.
std::expected<ManifestAnswer, base::Error> ReadManifest(std::string_view body, const Platform& platform);

// A manifest that was not read, and whether that tells the image is not there for the
// platform (the registry answered 404, or the image has no entry for it) rather than that the
// registry could not tell (no answer, a refusal, an answer that does not read).
struct ManifestFailure {
  base::Error Error;
  bool Absent = false;
  std::string Text() const { return Error.Text(); }
};

// Reads manifests from one registry with the station's login: sent as Basic to an HTTPS
// registry, or traded for a pull token where the registry hands out tokens.
class ManifestReader {
 public:
  ManifestReader(HTTPClient client, std::string registryURL, std::string username, std::string password,
                 Platform platform = HostPlatform());

  // The configuration and layers of `image` (of this reader's registry) for the platform.
  std::expected<Blobs, ManifestFailure> Read(Deadline deadline, const ImageReference& image);

 private:
  std::expected<Response, base::Error> get(Deadline deadline, const std::string& repository, const std::string& path);

  HTTPClient client_;
  std::string url_, username_, password_;
  Platform platform_;
  std::map<std::string, std::string> tokens_;  // pull tokens by repository
};

}  // namespace vek::service
