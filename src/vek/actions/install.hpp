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

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/host_check.hpp"
#include "vek/actions/install_inputs.hpp"
#include "vek/actions/installer.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/service_wait.hpp"
#include "vek/base/process.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/api.hpp"

namespace vek::actions {

// What an install tells of as it goes and what it asks: the driver narrates, the action decides.
// Every member may be left empty (a test's install hears nothing and is asked nothing).
struct InstallProgress {
  // An enrolled station's unfinished install goes on from `step`.
  std::function<void(const std::string& tunnel, const std::string& step)> Continuing;
  // Asks for the operator's proxy (--proxy); its error is the one to show.
  std::function<std::expected<service::Proxy, base::Error>()> AskProxy;
  std::function<void()> ProxyLoaded;
  std::function<void()> Probed;  // the service's endpoints answered
  // The host's checks, before the token is spent.
  std::function<void(const std::vector<CheckResult>&)> HostChecked;
  // The service's latest installer version against this one; an error ends the install.
  std::function<std::expected<void, base::Error>(const std::string& latest)> CheckInstallerVersion;
  std::function<void(const std::string&)> Notice;
  // The bundle (--bundle) was checked whole against its manifest, and its images are loaded.
  std::function<void(const OfflineBundle&)> BundleLoaded;
  std::function<runtime::PullOptions()> Pulling;  // the pulls begin: their options
  std::function<void()> Pulled;
  std::function<std::ostream&()> Starting;  // compose begins: where its rendering notices go
  std::function<void()> Started;
  // The result is stored in the cache by `save`; its failure as the operator should read it.
  std::function<std::expected<void, base::Error>(const std::function<std::expected<void, base::Error>()>& save)> Saving;
  std::function<WaitWatcher()> Verifying;  // the wait for the services begins
  std::function<void(bool ready, const std::vector<NotReady>& notRunning)> Verified;
  // Whether to activate the station, when the service lets the operator choose.
  std::function<bool()> AskActivation;
};

// What the operator is told to do after a failed install.
enum class InstallNext {
  Nothing,   // refused before anything was done, or the error itself says
  RunAgain,  // the same command again
  Continue,  // the enrolled station's install goes on with the same command
  Update,    // the public checkpoint is installed: update starts it again
};

struct InstallFailure {
  base::Error Error;
  InstallNext Next = InstallNext::Nothing;
  // The steps so far are recorded and the next install goes on from them (the operator is told so).
  bool Recorded = false;
};

// What an install does to the host, decided from it before anything changes: the engine's
// settings (daemon.json, the proxy's files, the restart) and the network. A refusal in either
// ends the install with nothing changed.
struct InstallDecisions {
  EngineSettingsDecision Engine;
  NetworkDecision Network;
};

// The steps of `decided`, as the plan shows them and the run logs them.
void PlanInstallHost(const InstallDecisions& decided, Plan& plan);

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
  std::string Subnet;  // --subnet; once the run is prepared, the one it uses (the journal's when resumed)
  // --bundle: the images come from this folder (a bundle), never from a registry.
  std::string BundleFolder;
  std::shared_ptr<const OfflineBundle> Offline;  // the bundle, once checked

  bool IsProxyEnabled() const { return ProxyEnabled; }

  // The values the install deploys (from where it begins; once started, as rendered, which the
  // cache and the journal keep).
  deploy::Values Values;
  // Carries out what `decided` says of the engine's settings and the network, with the asset
  // folder between them.
  std::expected<void, base::Error> InitInstallation(const InstallDecisions& decided);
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
  // Whether the engine's data root has room for the images of the values the run deploys that it
  // does not have; asked before the enrolment.
  std::expected<void, base::Error> CheckRoom(const deploy::Values& deployed);
  // Whether the values the run deploys render and compose takes them, asked before the
  // enrolment; the refusal names the fault and says the token was not used.
  std::expected<void, base::Error> CheckRenders(const deploy::Values& deployed);
  bool Activated = false;  // what the end report asked for, recorded with the last step
  // Enrols the station with the one-time token (installer.Token); the station's token is kept in
  // VAVE and, once recorded, in the journal.
  std::expected<void, base::Error> StartInstalation();
  // Records the enrolment (the station, its secret and token, and the journal) in one durable
  // write; an error naming the station and the way out when it cannot be written (the next run
  // could not go on from here).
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

  // Goes on with the install that `journal` recorded: the station from the cache and its token
  // (its values, subnet and address family are taken where the install begins, by prepare).
  void Resume(const state::Journal& journal);
  // Records `step` in the journal (with the station and the values once enrolled). A journal
  // that cannot be written is an error: the next run could not go on from here.
  std::expected<void, base::Error> RecordStep(const char* step);

  // The whole install: refused while a checkpoint is there, unless an enrolled station's install
  // did not finish (then it goes on from its journal with the recorded station and values, and
  // no token is sent); the proxy, the probes, the registry login, the host's checks, the
  // installer's version and the room, all before the token is spent; the engine's settings and
  // the network; the enrolment with the one-time token (installer.Token); the images, compose,
  // the cache and the wait for the services, each step recorded; the end report. A public
  // checkpoint has no proxy, probes, enrolment, journal or report. `values` are the operator's.
  std::expected<void, InstallFailure> Apply(const deploy::Values& values, InstallProgress& progress);
  // What Apply would do with `values` (the operator's; AskedProxy set for --proxy), against the
  // host as it is: the same resume rule and decisions, shown as steps. Sends nothing.
  std::expected<Plan, base::Error> MakePlan(const deploy::Values& values);
  // Where an install stands as its stages run.
  struct InstallStage : InstallInputs {
    InstallNext Next = InstallNext::RunAgain;  // what a failure tells the operator to do
  };
  // Apply's stages, in order: the resume or the refusal of an installed host; the bundle checked
  // whole; what can be known before the token is spent; the host prepared (the bundle loaded,
  // the engine's settings, the network); the enrolment or the resumed journal; the images,
  // compose, the cache and the wait (true: every service runs); the end report.
  // The stage a run and its plan begin at: PrepareInstall over the cache, the environment, the
  // defaults and this run's `values`, subnet and address family, whose outcome becomes the
  // install's Subnet, IPV4Only and Values; nothing on the host changes.
  std::expected<InstallStage, base::Error> prepare(const deploy::Values& values);
  std::expected<void, InstallFailure> beginStage(InstallProgress& progress, const InstallStage& stage);
  std::expected<void, InstallFailure> checkBundleStage(const InstallStage& stage);
  std::expected<void, InstallFailure> checkBeforeEnrolmentStage(InstallProgress& progress, const InstallStage& stage);
  // What the run and its plan decide of the host, from the host as it is (the proxy asked for
  // already known): the one place install decides it.
  std::expected<InstallDecisions, base::Error> decide(const InstallStage& stage);
  // decide in the run: a refusal ends it with nothing changed; the decisions are logged as the
  // plan's steps.
  std::expected<InstallDecisions, InstallFailure> decideHostStage(const InstallStage& stage);
  std::expected<void, InstallFailure> prepareHostStage(InstallProgress& progress, const InstallStage& stage,
                                                       const InstallDecisions& decided);
  std::expected<void, InstallFailure> enrolStage(const InstallStage& stage);
  std::expected<bool, InstallFailure> deployStage(InstallProgress& progress, const InstallStage& stage);
  std::expected<void, InstallFailure> reportStage(InstallProgress& progress, const InstallStage& stage, bool running);
  // A failure once the station is enrolled: reported to the service (a public checkpoint's
  // rendered files removed), with the way to go on.
  std::unexpected<InstallFailure> failAfterEnrolment(const InstallStage& stage, base::Error e);
  // Refuses a new install on a host with a checkpoint (containers, or a finished station whose
  // services are stopped).
  std::expected<void, base::Error> CheckNotInstalled();

  // Asks for the proxy and hands it to the engine with the daemon settings.
  std::expected<void, base::Error> configureProxy(InstallProgress& progress);
  // The proxy asked for: the program's own requests use it at once, the engine's files get it
  // only once the checks before the enrolment have passed (InitInstallation).
  std::shared_ptr<service::Proxy> AskedProxy;
  // RecordStep for an enrolled station, with the error the operator reads; nothing for a public one.
  std::expected<void, base::Error> recordFor(const char* step);
  // `record` with the journal at `step`, written in one durable write.
  std::expected<void, base::Error> writeStep(state::Cache record, const char* step);
  // The engine's settings install brings: the log settings in daemon.json and the asked proxy
  // (the same decision its plan shows).
  std::expected<EngineSettingsDecision, base::Error> decideEngineSettings();
  std::expected<void, base::Error> modifyOwnerOfFolder(const std::string& folder);
  std::expected<void, base::Error> removeDefaultNetwork();
};

inline std::unique_ptr<Install> NewInstall(Installer& installer) { return std::make_unique<Install>(installer); }

// The counts of a public checkpoint: one of every agent.
service::Agents PublicAgents();

}  // namespace vek::actions
