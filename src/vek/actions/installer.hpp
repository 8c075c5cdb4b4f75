#pragma once
// The installer context of a run: made once, empty, at start and shared by every command;
// filled by Init in the common preparation. Every action reaches all shared state here.

#include <chrono>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "vek/actions/environment.hpp"
#include "vek/base/env.hpp"
#include "vek/base/error.hpp"
#include "vek/base/host.hpp"
#include "vek/base/process.hpp"
#include "vek/base/run_lock.hpp"
#include "vek/deploy/application.hpp"
#include "vek/runtime/client.hpp"
#include "vek/runtime/engine_kind.hpp"
#include "vek/service/api.hpp"
#include "vek/service/http_client.hpp"
#include "vek/state/cache.hpp"
#include "vek/state/configuration.hpp"

namespace vek::actions {

// How the rendered deployment reaches the engine (deployer.hpp).
class Deployer;
const Deployer& DeployerFor(runtime::EngineKind kind);

// Holds the latest station and installer versions the service publishes.
struct VersionHandler {
  std::shared_ptr<service::StationVersion> Versions;

  std::expected<void, base::Error> LoadVersions(const service::HTTPClient& client, const std::string& url,
                                                const std::string& timeout);
  std::expected<void, base::Error> fetchVersion(const service::HTTPClient& client, const std::string& url,
                                                const std::string& timeout);
  std::shared_ptr<service::StationVersion> GetVersions() const { return Versions; }
  std::string GetInstallerVersion() const { return Versions ? Versions->Installer : ""; }
};

VersionHandler NewVersionHandler();

// What Init needs from the process besides the settings.
struct InitSeams {
  base::Env ProcessEnv;
  base::HostSources Host = base::SystemHostSources();
  std::ostream& Out = std::cout;              // where the engine client prints its diagnostics
  std::optional<std::string> ConfigDocument;  // replaces the built-in config.yaml (tests)
  // A command that only looks (status, check, doctor): it takes no run lock, so it works
  // beside a run that changes the checkpoint and never holds one up, and it writes nothing.
  bool ReadOnly = false;
  // Whether a cache file that cannot be read lets the run go on (with the empty record and
  // every write refused): for the support archive, which must be made just then.
  bool UnreadableCacheAllowed = false;
  // Whether Init makes the application folder and the cache's (a command that changes the
  // checkpoint); without, the cache is read only.
  bool MakesFolders = true;
  // Limits on every engine call (each, and all together); none: the client's own.
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> EngineLimits;
};

struct Installer {
  // The process's run lock, owned by the entry; Init takes it.
  explicit Installer(base::RunLock& lock) : Lock(lock) {}

  std::shared_ptr<state::Configuration> Configuration;
  std::shared_ptr<deploy::Application> Application;
  std::shared_ptr<state::Storage> Cache;
  std::string Lang;
  std::unique_ptr<runtime::IClient> Client;  // absent when no client could be built
  // --engine, else the one the checkpoint was installed on, else one Docker engine; and how the
  // deployment reaches it.
  runtime::EngineKind Engine = runtime::EngineKind::Docker;
  const Deployer* Deploy = &DeployerFor(runtime::EngineKind::Docker);
  std::shared_ptr<service::HTTPClient> HTTPClient;
  // From now on the run's registry is `url` with that login: its probe, login check, room check
  // and pulls (a site's mirror).
  void UseRegistry(const std::string& url, const std::string& username, const std::string& password);
  std::string Token;
  std::string NoProxy;  // --no-proxy: the operator's own entries for NO_PROXY, comma-separated
  base::Host Host;
  const Environment* Environmnet = nullptr;  // spelled so
  std::shared_ptr<VersionHandler> Versions;
  base::RunLock& Lock;
  std::string ClientError;  // why Client is absent
  base::Env ProcessEnv;
  base::CommandRunner RunCommand = base::CapturedRunner(ProcessEnv);  // runs systemctl
  // Engine settings this run decided to bring into force (its own, or those an earlier run left
  // pending: NoteEngineRestart) that the engine does not have yet (ApplyEngineChanges).
  bool DropInChanged = false;  // the service manager must read the drop-ins again
  bool DaemonChanged = false;  // daemon.json or the drop-in: the engine must restart
  bool ReadOnly = false;       // this run only looks (InitSeams::ReadOnly)
  // The images come from an offline bundle: nothing of this run may ask a registry (a swarm's
  // deploy does not resolve the images' digests).
  bool NoRegistry = false;
  // --trusted-key: minisign public keys an offline bundle may be signed by, beside those of the
  // configuration folder's trusted-keys/.
  std::vector<std::string> TrustedKeyFiles;
  // --allow-older-bundle: a bundle signed before the last one loaded is taken (a downgrade on
  // purpose).
  bool AllowOlderBundle = false;
  // How long a swarm may take to converge on a deployed stack: the run's wait for the services
  // (--wait-timeout) and a margin. Zero: the compose time limit.
  std::chrono::seconds ConvergeLimit{0};
  // Records in the cache that the engine settings written by this run are not in force yet,
  // so that a later run applies them even when it finds the files as it would write them.
  std::expected<void, base::Error> MarkEngineChanges();
  // The cache's mark for the changes above: "reload", "restart", or "" when none is pending.
  std::string EnginePendingMark() const { return DropInChanged ? "reload" : DaemonChanged ? "restart" : ""; }

  // Loads the configuration, takes the run lock, opens the cache, builds the engine and HTTP
  // clients, gathers the host facts, loads the bundle and creates the application folder (a
  // read-only run neither takes the lock nor creates the folder). A cache file that exists but
  // does not read is an error naming it.
  std::expected<void, base::Error> Init(const Environment& settings, InitSeams seams);
  void CreateFolders();
  void applyConfigurationToApplication();
  std::expected<std::shared_ptr<VersionHandler>, base::Error> PrepareVersions();
  // Every later request to the service goes through `proxy` (null: directly), same time limit.
  void UseProxy(std::shared_ptr<const service::Proxy> proxy);
  // The secrets this run knows, to mask by value in text from elsewhere (a container's log, the
  // support archive): the tokens, the station's secret, the proxy and registry passwords, and
  // every value under a secret key (deploy::IsSecretKey) of the values in use, the stored ones,
  // the install journal's and the history's. Each once, none empty.
  std::vector<std::string> KnownSecrets();
};

}  // namespace vek::actions
