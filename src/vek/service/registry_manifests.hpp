#pragma once
// What an image weighs before it is pulled: the registry's manifest for the host's platform
// lists the compressed size of its configuration and of every layer.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/service/http_client.hpp"
#include "vek/service/registry_session.hpp"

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

// A manifest as the registry holds it, byte for byte.
struct RawManifest {
  std::string Body;
  std::string MediaType;  // the answer's Content-Type
  std::string Digest;     // "sha256:" and the SHA-256 of Body
};
// What a reference names for the platform: the index (when the reference names one) and the
// image manifest it leads to, with what that manifest lists.
struct FetchedImage {
  std::optional<RawManifest> Index;
  RawManifest Manifest;
  std::string Config;  // the configuration's digest: the image's ID on an engine
  std::uint64_t ConfigSize = 0;
  std::vector<std::pair<std::string, std::uint64_t>> Layers;  // digest and compressed size, in order
};

// The configuration and layers an image manifest lists (each a SHA-256 digest and a size) into
// `image`; an error names what it lacks.
std::expected<void, base::Error> ReadImageManifest(std::string_view body, FetchedImage& image);

// Reads manifests and blobs from one registry with the station's login (RegistrySession, for
// pulls).
class ManifestReader {
 public:
  ManifestReader(HTTPClient client, std::string registryURL, std::string username, std::string password,
                 Platform platform = HostPlatform());

  // The configuration and layers of `image` (of this reader's registry) for the platform.
  std::expected<Blobs, ManifestFailure> Read(Deadline deadline, const ImageReference& image);
  // The manifests of `image` for the platform, byte for byte: each one's digest is computed from
  // its bytes and must be the one the registry names (Docker-Content-Digest), and the one the
  // reference or the index pins.
  std::expected<FetchedImage, ManifestFailure> Fetch(Deadline deadline, const ImageReference& image);
  // The blob `digest` of `repository`, streamed to `sink` as it arrives (redirects to the
  // registry's storage followed); the caller checks it against its digest.
  std::expected<void, base::Error> FetchBlob(Deadline deadline, const std::string& repository,
                                             const std::string& digest, const BodySink& sink);

 private:
  std::expected<Response, base::Error> get(Deadline deadline, const std::string& repository, const std::string& path,
                                           const BodySink* sink = nullptr);

  RegistrySession session_;
  Platform platform_;
};

}  // namespace vek::service
