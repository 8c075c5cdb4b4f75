#pragma once
// The engine's host-wide settings the installer owns: the default container log settings in
// daemon.json and the proxy drop-in of the docker service; and the service manager calls.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/base/process.hpp"
#include "vek/runtime/engine_api.hpp"
#include "vek/state/configuration.hpp"

namespace vek::runtime {

// Where the Docker engine's daemon.json lives; fixed, not configurable.
inline constexpr const char* kDockerConfigFolder = "/etc/docker";

struct LogConfig {
  std::string Type;                           // log-driver, left out when empty
  std::map<std::string, std::string> Config;  // log-opts, left out when empty
};

// The log settings of the configuration: driver, max-size, max-file (from max-files).
LogConfig CreateConfig(const state::Configuration& c);

// What daemon.json needs for the log settings `wanted`, decided from its text now (`current`;
// none: there is no file): left as it is when it holds the same settings (whatever its key
// order or indentation), written with the settings laid over the operator's keys (data-root,
// mirrors, address pools stay), or refused when it is not a JSON object (the operator's to
// mend: the engine would not start with it either). The run and its plan both follow it.
struct DaemonSettingsChange {
  enum class Kind { Unchanged, Write, Refuse };
  Kind What = Kind::Unchanged;
  std::string Text;  // Write: the new text, our two keys first
  std::string Why;   // Refuse: the fault
};
DaemonSettingsChange DecideDaemonSettings(const LogConfig& wanted, const std::optional<std::string>& current);

// Carries out `change` on the daemon.json at `file` (its folder made when missing): true when
// written; a refusal is the error, naming the file, which is left untouched.
std::expected<bool, base::Error> ApplyDaemonSettings(const std::string& file, const DaemonSettingsChange& change);
// Writes <path>/daemon.json as DecideDaemonSettings decides: true when the file changed; a
// refusal is the error, naming the file, which is left untouched.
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

// The proxy the engine is to run with, or runs with: its URL ("" for none) and NO_PROXY list.
struct EngineProxy {
  std::string URL;
  std::string NoProxy;
};

// The texts of the drop-in and of its environment file now; none where there is no file.
struct ProxyFiles {
  std::optional<std::string> DropIn, Environment;
};
ProxyFiles ReadProxyFiles(const std::string& dropIn);

// What the proxy files need for `wanted`: the files whose text differs written (the
// environment file first, so the drop-in never names a file that is not there), or, for no
// proxy, the files there removed. NO_PROXY counts as the URL does.
struct ProxyFilesChange {
  std::vector<std::pair<std::string, std::string>> Write;  // path, text
  std::vector<std::string> Remove;
  bool Changes() const { return !Write.empty() || !Remove.empty(); }
};
ProxyFilesChange DecideProxyFiles(const std::string& dropIn, const EngineProxy& wanted, const ProxyFiles& now);
// Carries out `change` (the environment file 0600, the drop-in 0644); true when a file changed.
std::expected<bool, base::Error> ApplyProxyFiles(const std::string& dropIn, const ProxyFilesChange& change);

// Whether the engine must read its settings again: the service manager's drop-ins (Reload)
// and the engine itself (Restart, which stops every container on the host), and why.
struct EngineRestartInputs {
  std::string Pending;            // the cache's mark: "reload", "restart" or ""
  bool DaemonWritten = false;     // daemon.json changes
  bool ProxyFilesChange = false;  // the drop-in or its environment file changes
  // The proxy the engine is to have; none: left alone. Its NO_PROXY empty: not known (a cache
  // from before the list was kept), and not compared.
  std::optional<EngineProxy> Wanted;
  std::optional<EngineProxy> Running;  // what it runs with (GET /info); none: not known
};
struct EngineRestart {
  bool Reload = false;
  bool Restart = false;
  std::vector<std::string> Why;
};
// A restart when settings an earlier run wrote are pending, daemon.json changes, the engine
// runs with another proxy or NO_PROXY than it is to have (even when the files say so already:
// they were never taken up), or the proxy files change for a proxy (a new password shows in
// no answer of the engine); removing the files of an engine that runs without a proxy needs
// only the reload.
EngineRestart DecideEngineRestart(const EngineRestartInputs& in);

// A proxy URL without its credentials, as the engine shows it and as a plan may.
std::string WithoutCredentials(const std::string& url);

// Writes the drop-in and its environment file for `url`; true when either changed (files that
// say so already are not written).
std::expected<bool, base::Error> WriteProxyConfToFile(const std::string& path, const std::string& url,
                                                      const std::string& noProxy = "");
// Removes the drop-in and its environment file; true when either was there. A file that is
// there and cannot be removed is an error.
std::expected<bool, base::Error> RemoveProxyFile(const std::string& path);

// The proxy the engine runs with now (HttpProxy and NoProxy of GET /info, the password masked
// by the engine); "" where it has none.
std::expected<EngineProxy, base::Error> EngineProxySettings(const EngineAPI& client, Deadline deadline);

std::expected<void, base::Error> ReloadSystemCtl(const base::CommandRunner& run);
std::expected<void, base::Error> RestartDocker(const base::CommandRunner& run);

}  // namespace vek::runtime
