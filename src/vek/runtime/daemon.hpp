#pragma once
// The engine's host-wide settings the installer owns: the default container log settings in
// daemon.json and the proxy drop-in of the docker service; and the service manager calls.

#include <expected>
#include <map>
#include <string>

#include "vek/base/error.hpp"
#include "vek/base/process.hpp"
#include "vek/runtime/engine_api.hpp"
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
// reported; without a file the log settings alone are written. True when the file changed
// (a file that has the settings already is not written).
std::expected<bool, base::Error> SaveConfigToFile(const std::string& type,
                                                  const std::map<std::string, std::string>& config,
                                                  const std::string& path);

// The proxy reaches the engine through two files: the drop-in of the docker service, which
// anyone may read (`systemctl show docker` prints its settings to every local user), names an
// environment file beside it; that file (0600, root's) holds HTTP_PROXY and HTTPS_PROXY with
// the credentials.

// The environment file of the drop-in at `dropIn`: its name with ".env" for ".conf".
std::string ProxyEnvironmentPath(const std::string& dropIn);
// The drop-in's text: "[Service]" and EnvironmentFile= with `environmentFile` (per-cent signs
// doubled, as systemd reads "%" as a specifier).
std::string ProxyDropIn(const std::string& environmentFile);
// The environment file's text: both assignments with `url` in double quotes, the characters
// systemd unescapes there (", \, `, $) escaped, so it reads back exactly `url`; with
// `noProxy` (comma-separated hosts, addresses and CIDRs) a NO_PROXY line too.
std::string ProxyEnvironment(const std::string& url, const std::string& noProxy = "");

// The proxy URL a drop-in's text gives: the value of an HTTP_PROXY in an Environment= line
// (the way drop-ins were written before the environment file), read as systemd reads it; ""
// when there is none.
std::string ProxyFromDropIn(const std::string& text);
// The value of HTTP_PROXY in an environment file's text, read as systemd reads it; "" when
// there is none.
std::string ProxyFromEnvironment(const std::string& text);
// The proxy the drop-in at `path` gives the engine, from its environment file or from its own
// Environment= lines; "" when there is none or nothing can be read.
std::string ReadProxyDropIn(const std::string& path);

// Writes the drop-in and its environment file for `url`; true when either changed (files that
// say so already are not written).
std::expected<bool, base::Error> WriteProxyConfToFile(const std::string& path, const std::string& url,
                                                      const std::string& noProxy = "");
// Removes the drop-in and its environment file; true when either was there. A file that is
// there and cannot be removed is an error.
std::expected<bool, base::Error> RemoveProxyFile(const std::string& path);

// The proxy the engine runs with now (HttpProxy of GET /info, its password masked by the
// engine); "" when it has none.
std::expected<std::string, base::Error> EngineHttpProxy(const EngineAPI& client, Deadline deadline);

std::expected<void, base::Error> ReloadSystemCtl(const base::CommandRunner& run);
std::expected<void, base::Error> RestartDocker(const base::CommandRunner& run);

}  // namespace vek::runtime
