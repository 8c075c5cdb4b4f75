#pragma once
// Pulls the images a deployment needs that the engine does not have yet: three workers, one
// progress bar that advances by one for each image that has arrived.

#include <chrono>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"
#include "vek/runtime/engine_api.hpp"

namespace vek::runtime {

// The registry login every pull uses: VEK_REGISTRY_USERNAME (default "vek-service") and
// VEK_REGISTRY_PASSWORD (no built-in value). Never logged.
struct RegistryCredentials {
  std::string Username = "vek-service";
  std::string Password;
  static RegistryCredentials FromEnv(const base::Env& env);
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
};

// Pulls every reference of `images` that is not on the engine (a reference listed twice is
// pulled twice). The first failure ends the operation: "authentication is required" for a
// refused login, else the engine's message.
std::expected<void, base::Error> PullImagesLocally(const std::vector<std::string>& images,
                                                   std::shared_ptr<EngineAPI> client, const PullOptions& options);

}  // namespace vek::runtime
