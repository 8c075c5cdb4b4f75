#pragma once
// A bundle pushed into a site's own registry (`bundle push`), byte for byte: every blob the
// registry lacks uploaded once (a blob of two repositories is uploaded into one and taken into
// the other from it), then each image manifest by its digest and under its tag, then each read
// back by its digest and compared. The registry checks every blob against its digest, so what it
// serves is exactly what the bundle's manifest lists.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/actions/bundle_manifest.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/base/error.hpp"
#include "vek/runtime/pull_failure.hpp"
#include "vek/service/http_client.hpp"

namespace vek::actions {

// A site's registry and the path under which it keeps the bundles' images: HOST[:PORT]/PREFIX.
struct Mirror {
  std::string Host;    // "registry.site.example:5000"
  std::string Prefix;  // "vek" or "mirrors/vek"
};
std::expected<Mirror, base::Error> ParseMirror(std::string_view text);

// Where the mirror keeps `reference` ("registry.example:5000/vek/cbot:1"): its repository,
// PREFIX/<the source's host, its port after a '-'>/<the source's path> (two source registries
// never meet), and its tag.
std::expected<std::pair<std::string, std::string>, base::Error> MirrorRepository(const Mirror& mirror,
                                                                                 const std::string& reference);

struct PushOptions {
  service::HTTPClient Client;
  std::string Username;  // VEK_MIRROR_USERNAME, else the registry's user name
  std::string Password;  // VEK_MIRROR_PASSWORD
  int Workers = 3;       // blobs at a time
  int Attempts = runtime::kPullAttempts;
  std::chrono::milliseconds BackoffBase = std::chrono::seconds(2);
};

// An image of the bundle as the mirror serves it.
struct MirroredImage {
  std::string Reference;  // as the bundle lists it
  std::string Mirror;     // "HOST/REPOSITORY:TAG"
  std::string Digest;     // its manifest's, the one stations pin
};

// A blob the mirror lacks in one repository.
struct BlobToPush {
  std::string Repository;
  BundleBlob Blob;
  std::string From;  // a repository of the mirror that has it (or gets it first): taken from there
};

// What a push does, as the mirror is now.
struct PushPlan {
  std::vector<MirroredImage> Images;
  std::vector<BlobToPush> Blobs;
  std::uint64_t Bytes = 0;  // uploaded: the blobs without a repository to take them from
  std::size_t Present = 0;  // blobs the mirror has where they are needed
};

// Asks the mirror (HEAD) for every blob of every image where it is needed.
std::expected<PushPlan, base::Error> PlanPush(const OfflineBundle& bundle, const Mirror& mirror,
                                              const PushOptions& options);

// Carries out `plan`: the blobs (uploaded several at a time, each tried again on a failure up to
// Attempts times), then the manifests, then their reading back. `onBytes` hears each piece sent,
// from one thread at a time.
std::expected<void, base::Error> PushBundle(const OfflineBundle& bundle, const Mirror& mirror, const PushPlan& plan,
                                            const PushOptions& options,
                                            const std::function<void(std::uint64_t)>& onBytes);

}  // namespace vek::actions
