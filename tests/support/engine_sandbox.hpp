#pragma once
// The real container engine of the tests (started by scripts/sandbox-engine) and, beside it,
// a real image registry on localhost with TLS and basic authentication, plus a tiny test
// image (a static busybox that sleeps until stopped) that can be pushed under any reference.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/https_peer.hpp"
#include "support/temp_dir.hpp"

namespace vek::testing {

class EngineSandbox {
 public:
  // Set up once per test run; Ok() tells whether it worked and Why() why not.
  static EngineSandbox& Get();
  ~EngineSandbox();

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  const std::string& Registry() const { return registry_; }  // "localhost:PORT"
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // The CA that vouches for the registry's certificate.
  std::filesystem::path CAFile() const { return ca_ ? ca_->CAFile : std::filesystem::path(); }
  static constexpr const char* kBaseImage = "vek-test/base:latest";

  // Makes a distinct copy of the test image under `reference` on the engine (the engine lists
  // an image under its first tag only, so images that share one would hide each other); one
  // made so before, by any test, is kept.
  bool MakeLocal(const std::string& reference);
  // The same for each of `references`, looked at with one call to the engine.
  bool MakeLocal(const std::vector<std::string>& references);
  // The same, but a container of it prints `output` to stderr and ends at once with status 3.
  bool MakeLocalExiting(const std::string& reference, const std::string& output = "");
  // The same, but a container of it cannot start (its program does not exist).
  bool MakeLocalBroken(const std::string& reference);
  // An image whose program writes `output` to stderr, runs for `seconds` and exits with 4.
  bool MakeLocalExitingAfter(const std::string& reference, double seconds, const std::string& output);
  // An image with a health check (every second) that passes once its program has run for
  // `seconds`, "starting" until then; never when `seconds` is negative ("unhealthy" at once).
  bool MakeLocalHealthyAfter(const std::string& reference, int seconds);
  // Makes the engine trust the registry's CA at another address ("localhost:PORT", a relay in
  // front of it) as it does at its own.
  bool TrustRegistryAt(const std::string& address);
  // Pushes the test image as `reference` and removes the local copy.
  bool Publish(const std::string& reference);
  // How many manifest requests the registry has seen for `repository:tag`.
  int ManifestRequests(const std::string& repositoryAndTag);
  // The registry's log so far (one line per request, with the host it was asked as).
  std::string RegistryLog() const;
  // Stops the registry (it accepts and answers nothing) or lets it go on.
  void PauseRegistry(bool paused) const;
  // Runs `docker` with the sandbox's client configuration.
  bool Docker(const std::vector<std::string>& args, std::string* output = nullptr);

 private:
  EngineSandbox();
  void setUp();

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestCA> ca_;
  pid_t registryPid_ = -1;
  // The password's login header holds "/" in the standard Base64 alphabet, which the engine
  // cannot decode: pulls prove that the header uses the URL-safe one.
  std::string registry_, user_ = "vek-test", password_ = "test-registry-pass?>~word", why_;
  std::filesystem::path certsDir_;
};

}  // namespace vek::testing
