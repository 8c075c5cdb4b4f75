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
// The engine's drop-in for `url`: "[Service]" and the HTTP_PROXY and HTTPS_PROXY assignments,
// written so that systemd reads back exactly `url`: per-cent signs doubled, and the whole
// assignment in double quotes with C escapes when the URL holds anything beyond the plain URL
// characters (an apostrophe, quote, backslash or space in the credentials or the path).
std::string ProxyDropIn(const std::string& url);

// The proxy URL a drop-in's text gives (the value of its HTTP_PROXY assignment, read as
// systemd reads it); "" when there is none.
std::string ProxyFromDropIn(const std::string& text);
// The same of the drop-in file at `path`; "" when it cannot be read.
std::string ReadProxyDropIn(const std::string& path);

std::expected<void, base::Error> WriteProxyConfToFile(const std::string& path, const std::string& url);
void RemoveProxyFile(const std::string& path);

std::expected<void, base::Error> ReloadSystemCtl(const base::CommandRunner& run);
std::expected<void, base::Error> RestartDocker(const base::CommandRunner& run);

}  // namespace vek::runtime
