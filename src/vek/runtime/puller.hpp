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

// A text progress bar: " Downloading images...  40% [====>     ]", 50 wide. On a terminal it
// redraws in place, at most a few times a second; elsewhere each state it reaches is one line.
class ProgressBar {
 public:
  ProgressBar(std::ostream& out, int max, bool colored, bool terminal);
  void Add(int n);
  void Finish();

 private:
  void draw(bool final);
  std::ostream& out_;
  int max_;
  int current_ = 0;
  bool colored_, terminal_;
  std::string last_;  // the state drawn last
  std::chrono::steady_clock::time_point lastDraw_{};
};

struct PullOptions {
  RegistryCredentials Credentials;
  std::ostream* Out;  // where the bar is drawn
  bool Colored = false;
  bool Terminal = false;
};

// Pulls every reference of `images` that is not on the engine (a reference listed twice is
// pulled twice). The first failure ends the operation: "authentication is required" for a
// refused login, else the engine's message.
std::expected<void, base::Error> PullImagesLocally(const std::vector<std::string>& images,
                                                   std::shared_ptr<EngineAPI> client, const PullOptions& options);

// Base64 with "-" and "_" for "+" and "/", padded with "=".
std::string Base64URL(std::string_view data);

}  // namespace vek::runtime
