#pragma once
// Pulls the images a deployment needs that the engine does not have yet: three workers (or as
// many as asked for), one progress bar that advances by one for each image that has arrived.

#include <chrono>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"
#include "vek/runtime/engine_api.hpp"
#include "vek/runtime/pull_failure.hpp"

namespace vek::runtime {

// The registry login every pull uses: VEK_REGISTRY_USERNAME (default "vek-service") and
// VEK_REGISTRY_PASSWORD (no built-in value). Never logged.
struct RegistryCredentials {
  std::string Username = "vek-service";
  std::string Password;
  static RegistryCredentials FromEnv(const base::Env& env);
  // A site's mirror's login: VEK_MIRROR_USERNAME (default the registry's user name above) and
  // VEK_MIRROR_PASSWORD.
  static RegistryCredentials MirrorFromEnv(const base::Env& env);
  // The X-Registry-Auth header value: {"username":...,"password":...} in the URL-safe Base64
  // alphabet (with padding), the one the engine decodes it with.
  std::string AuthHeader() const;
};

struct PullOptions {
  RegistryCredentials Credentials;
  std::ostream* Out;  // where the bar is drawn
  bool Colored = false;
  bool Terminal = false;
  // A pull that makes no progress this long fails (a registry that stopped sending).
  std::chrono::seconds StallLimit = EngineAPI::kStallLimit;
  int Workers = 3;                                                  // pulls at a time (1 to kMaxPullWorkers)
  int Attempts = kPullAttempts;                                     // tries of one image
  std::chrono::milliseconds BackoffBase = std::chrono::seconds(2);  // the first pause before another try
};

inline constexpr int kMaxPullWorkers = 16;

// The references of `images` the engine does not have, each once, in their order.
std::expected<std::vector<std::string>, base::Error> MissingImages(const std::vector<std::string>& images,
                                                                   const EngineAPI& client);

// Pulls every reference of `images` that is not on the engine (a reference listed twice is
// pulled twice). A pull that fails in a way that may pass (a dropped connection, a stall, a
// 5xx or 429 answer) is tried again after a pause, up to Attempts times; the first
// failure that stays ends the operation with its cause and remedy (pull_failure.hpp).
std::expected<void, base::Error> PullImagesLocally(const std::vector<std::string>& images,
                                                   std::shared_ptr<EngineAPI> client, const PullOptions& options);

}  // namespace vek::runtime
