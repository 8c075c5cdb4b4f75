#pragma once
// One installation of the checkpoint: the host prepared (daemon settings, asset folder,
// network), the operator's values merged over the bundle, the images pulled, the services
// started with compose and the result cached; and the station's side of it: the probes of the
// service's endpoints, the enrolment with the one-time token, the verification and the end
// report. The install command decides the order.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "vek/actions/installer.hpp"
#include "vek/actions/service_wait.hpp"
#include "vek/base/process.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/api.hpp"

namespace vek::actions {

// Where the Docker engine's daemon.json lives; fixed, not configurable.
inline constexpr const char* kDockerConfigFolder = "/etc/docker";

struct Install {
  Installer& installer;
  std::shared_ptr<service::VAVE> VAVE;  // the station record (enrolment, or made for a public checkpoint)
  std::mutex Lock;                      // declared; no operation takes it
  bool InstallStatus = false;           // every service found running
  bool ProxyEnabled = false;            // --proxy
  std::string ProxyInput = "stdin";     // --proxy-input
  std::string ProxyURL;                 // --proxy-url
  std::string ProxyUsername;            // --proxy-username
  std::string ProxyPassword;            // --proxy-password
  bool ProxyPasswordFromStdin = false;  // declared; nothing sets or reads it
  bool Activate = false;                // --activate
  bool Public = false;                  // declared; the public mode is the environment's
  std::string DNSIP;                    // the resolver's address on a public checkpoint
  std::string NetworkID;                // the checkpoint network, set by InitInstallation
  std::vector<std::string> Notices;     // what InitInstallation did that the operator should hear of
  bool IPV4Only = false;                // --ipv4
  std::string Subnet;                   // --subnet

  bool IsProxyEnabled() const { return ProxyEnabled; }

  std::expected<void, base::Error> InitInstallation(const deploy::Values& values);
  std::expected<void, base::Error> DownloadImages(const runtime::PullOptions& options);
  // Renders the deployment and starts it; the rendered files stay until EndInstall.
  std::expected<void, base::Error> Run(std::ostream& out);
  // Stores the station, values, versions and DNS address in the cache.
  std::expected<void, base::Error> SaveCache();

  // Whether the engine holds any container of the checkpoint, running or not.
  std::expected<bool, base::Error> IsAlreadyInstalled();
  // HEAD of the API and the registry, POST to the scheduler; any status up to 401 passes.
  std::expected<void, base::Error> RunHTTPSanityChecks();
  // Whether the registry takes the login of VEK_REGISTRY_USERNAME/VEK_REGISTRY_PASSWORD; a
  // refusal is the error the operator reads. An answer that does not tell passes (logged).
  std::expected<void, base::Error> CheckRegistryLogin();
  // Whether the engine's data root has room for the images of these values (laid over the
  // defaults) that it does not have; asked before the enrolment.
  std::expected<void, base::Error> CheckRoom(const deploy::Values& values);
  bool Activated = false;  // what the end report asked for, recorded with the last step
  // Enrols the station; the station token replaces the one-time token.
  std::expected<void, base::Error> StartInstalation();
  // Records the enrolment in the journal; an error naming the station and the way out when
  // it cannot be written (the next run could not go on from here).
  std::expected<void, base::Error> RecordEnrolment();
  // Waits for the services (Wait, telling Watcher of each look): true when every one is ready; the
  // others are kept in NotRunning.
  std::expected<bool, base::Error> VerifyInstallation();
  std::vector<NotReady> NotRunning;
  WaitOptions Wait;
  int PullWorkers = 3;  // images pulled at a time
  WaitWatcher Watcher;
  // Reports the outcome; only 200 passes, and then the rendered files go.
  std::expected<void, base::Error> EndInstall(bool activate);

  // Goes on with the install that `journal` recorded: the station from the cache, its token,
  // and the values, subnet and address family of the first run (a subnet given now wins).
  // Call before InitInstallation, which lays the operator's new values over these.
  void Resume(const state::Journal& journal);
  // Records `step` in the journal (with the station and the values once enrolled). A journal
  // that cannot be written is an error: the next run could not go on from here.
  std::expected<void, base::Error> RecordStep(const char* step);

  std::expected<void, base::Error> configureDockerDaemon();
  std::expected<void, base::Error> modifyOwnerOfFolder(const std::string& folder);
  std::expected<void, base::Error> removeDefaultNetwork();
  std::expected<std::string, base::Error> createNetwork(const std::string& name, const std::string& subnet);
};

inline std::unique_ptr<Install> NewInstall(Installer& installer) { return std::make_unique<Install>(installer); }

// The counts of a public checkpoint: one of every agent.
service::Agents PublicAgents();

}  // namespace vek::actions
