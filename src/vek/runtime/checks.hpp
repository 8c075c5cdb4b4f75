#pragma once
// What the host must offer before the installer changes anything: a supported kernel, recent
// enough Docker API, engine and containerd, and `docker compose` version 2.

#include <expected>
#include <string>

#include "vek/base/error.hpp"
#include "vek/base/process.hpp"
#include "vek/runtime/engine_api.hpp"
#include "vek/state/configuration.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::runtime {

// "Linux" or "Darwin" in any letter case, the whole text.
bool IsSupportedKernel(const std::string& kernel);

// What the engine says of itself at GET /version, asked at the unversioned path: an engine
// older than the client's API version answers versioned paths with 400, yet its own version
// must reach the comparison. Any failure, an answer of another shape too, is an error.
struct EngineVersion {
  std::string Version;                                          // "20.10.24+dfsg1"; empty when not said
  std::string ApiVersion;                                       // "1.41"; empty when not said
  std::vector<std::pair<std::string, std::string>> Components;  // name and version, in the engine's order
};
std::expected<EngineVersion, base::Error> ReadEngineVersion(const EngineAPI& client, Deadline deadline);

// The version `docker compose version --short` gives ("2.26.1"); an error with what it said
// when it does not run or is not compose v2.
std::expected<std::string, base::Error> ReadComposeVersion(const base::CommandRunner& run);

// The client's API version against the minimum (without contacting the engine), then the
// engine's "Engine" and "containerd" components, within docker.timeoutCheck.
std::expected<void, base::Error> CheckVersions(const EngineAPI& client, const state::Configuration& cnf);

// `docker compose` runs and exits 0.
std::expected<void, base::Error> CheckDockerComposeCommand(const base::CommandRunner& run);

// True when the configured cache folder exists (or cannot be looked up).
bool CheckCurrentInstalation(const state::Configuration& cnf);

// True when the installer's own version is lower than `remoteVersion`.
std::expected<bool, base::Error> CompareVersions(const std::string& remoteVersion, const std::string& ownVersion);

// Asks whether to go on with an older installer; "n" ends the process (exit request 1).
std::expected<void, base::Error> VerifyInstallationVersion(const std::string& installerVersion, terminal::UI& ui,
                                                           const std::string& ownVersion);

}  // namespace vek::runtime
