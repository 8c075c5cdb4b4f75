#pragma once
// The engine's host-wide settings the installer owns: the default container log settings in
// daemon.json and the proxy drop-in of the docker service; and the service manager calls.

#include <expected>
#include <map>
#include <string>

#include "vek/base/error.hpp"
#include "vek/base/process.hpp"
#include "vek/state/configuration.hpp"

namespace vek::runtime {

struct LogConfig {
  std::string Type;                           // log-driver, left out when empty
  std::map<std::string, std::string> Config;  // log-opts, left out when empty
};

// The log settings of the configuration: driver, max-size, max-file (from max-files).
LogConfig CreateConfig(const state::Configuration& c);

// Writes <path>/daemon.json with the log settings. An existing JSON object keeps its other
// keys (data-root, mirrors, proxies, ...); a file that does not parse is left untouched and
// reported; without a file the log settings alone are written.
std::expected<void, base::Error> SaveConfigToFile(const std::string& type,
                                                  const std::map<std::string, std::string>& config,
                                                  const std::string& path);

// The drop-in: "[Service]" and HTTP_PROXY / HTTPS_PROXY lines with `url` (every "%" doubled,
// as systemd reads "%" as a specifier), mode 0600.
std::expected<void, base::Error> WriteProxyConfToFile(const std::string& path, const std::string& url);
void RemoveProxyFile(const std::string& path);

std::expected<void, base::Error> ReloadSystemCtl(const base::CommandRunner& run);
std::expected<void, base::Error> RestartDocker(const base::CommandRunner& run);

}  // namespace vek::runtime
