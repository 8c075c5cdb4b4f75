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
