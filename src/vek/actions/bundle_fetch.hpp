#pragma once
// The images of a bundle fetched from their registries into its image layout, byte for byte, as
// the registry holds them: every manifest first (which names every blob, and so the room), then
// every blob once however many images share it, several at a time, each checked against its
// digest as it arrives and kept only whole. A blob the layout holds whole already (one a killed
// run fetched) is not fetched again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vek/actions/bundle_manifest.hpp"
#include "vek/base/error.hpp"
#include "vek/runtime/oci_layout.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/http_client.hpp"

namespace vek::actions {

struct FetchOptions {
  service::HTTPClient Client;
  // The station's registry, asked with its login; an image of another registry is fetched
  // without one.
  std::string RegistryURL;
  runtime::RegistryCredentials Login;
  int Workers = 3;  // blobs at a time
  int Attempts = runtime::kPullAttempts;
  std::chrono::milliseconds BackoffBase = std::chrono::seconds(2);
};

// The manifests (and the index) of each of `references` for this host's platform, written into
// `layout`: what the bundle's manifest lists of each image.
std::expected<std::vector<BundleImage>, base::Error> FetchManifests(const FetchOptions& options,
                                                                    runtime::OCILayout& layout,
                                                                    const std::vector<std::string>& references);

// The bytes of `images`' blobs (but the layers of `leaveOut`) that `layout` has no file of that
// size for yet: what fetching them adds to its folder at most.
std::uint64_t BytesToFetch(const runtime::OCILayout& layout, const std::vector<BundleImage>& images,
                           const std::set<std::string>& leaveOut = {});

// Every configuration and layer of `images` (but the layers of `leaveOut`, which an update
// bundle's base holds) fetched into `layout` (those it holds whole kept); a
// blob that fails in a way that may pass is fetched again after a pause, up to Attempts times.
// `onBytes` hears each piece that arrives, from one thread at a time.
std::expected<void, base::Error> FetchBlobs(const FetchOptions& options, runtime::OCILayout& layout,
                                            const std::vector<BundleImage>& images,
                                            const std::function<void(std::uint64_t)>& onBytes,
                                            const std::set<std::string>& leaveOut = {});

}  // namespace vek::actions
