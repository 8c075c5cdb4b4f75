#include "vek/actions/install.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <sstream>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/proxy_change.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/deploy/merge.hpp"
#include "vek/deploy/secrets.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/runtime/components.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/daemon.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/exchanges.hpp"
#include "vek/service/registry_login.hpp"

namespace vek::actions {
namespace {

constexpr const char* kDefaultNetwork = "vek_default";
constexpr const char* kSchedulerBody = R"({"status": 0, "message": "OK"})";

base::Error generic(const std::string& resource, const base::Error& cause) {
  return base::NewGenericError(resource, cause.Text());
}

constexpr const char* kStartFailed =
    "Instalation failed, can not start containers, please check the log for more information";
constexpr const char* kVerifyFailed = "Verify installation failed, please check the log for more information";
constexpr const char* kServicesDown =
    "Installation failed: the services above are not running; their last log lines are in the log. The checkpoint "
    "stays installed{}. Once the cause is mended, {}";
constexpr const char* kAPICallFailed = "Can not continue with installing process, please check log file ...";

// Logs a failure at error level and hands it on.
base::Error logged(base::Error e) {
  base::LogError("{}", e.Text());
  return e;
}

std::unexpected<InstallFailure> fail(base::Error e, InstallNext next, bool recorded = false) {
  return std::unexpected(InstallFailure{std::move(e), next, recorded});
}

// Tells the driver, when it listens.
template <class Hook, class... Args>
void tell(const Hook& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

}  // namespace

service::Agents PublicAgents() { return service::Agents{1, 1, 1, 1, 1, 1, 1, 1}; }

std::expected<EngineSettingsDecision, base::Error> Install::decideEngineSettings() {
  std::optional<runtime::EngineProxy> proxy;
  if (AskedProxy) {
    auto wanted = EngineProxyFor(installer, AskedProxy.get(), Subnet);
    if (!wanted) return std::unexpected(wanted.error());
    proxy = *wanted;
  }
  return DecideEngineSettings(installer, true, runtime::kDockerConfigFolder, proxy);
}

std::expected<void, base::Error> Install::modifyOwnerOfFolder(const std::string& folder) {
  auto empty = base::IsEmpty(folder);
  if (!empty) return std::unexpected(generic(folder, empty.error()));
  if (*empty) {
    base::LogDebug("Asset folder {} is empty, changing user and group", folder);
    std::ignore = base::Chown(installer.Configuration->General->AppPath + "/var/", 1010, 1010, true);
  } else {
    base::LogDebug("Asset folder {} is not empty, skipping chown command", folder);
  }
  return {};
}

std::expected<void, base::Error> Install::removeDefaultNetwork() {
  auto& client = *installer.Client;
  if (!client.IsNetworkExists(std::nullopt, kDefaultNetwork)) return {};
  std::string id = client.GetNetworkID(std::nullopt, kDefaultNetwork);
  if (auto removed = client.DeleteNetwork(std::nullopt, id); !removed)
    return std::unexpected(generic(std::string(kDefaultNetwork) + " docker network", removed.error()));
  return {};
}

std::expected<void, base::Error> Install::InitInstallation(const deploy::Values& values) {
  const auto& general = *installer.Configuration->General;
  // The engine takes the drop-in up with the daemon settings: one decision (made before anything
  // changed), one restart for both. An address the engine picks is not known yet.
  auto engine =
      EngineSettings ? std::expected<EngineSettingsDecision, base::Error>(*EngineSettings) : decideEngineSettings();
  if (!engine) return std::unexpected(engine.error());
  if (auto written = WriteDaemonSettings(installer, *engine); !written)
    return std::unexpected(generic("Docker daemon configuration", written.error()));
  if (AskedProxy) {
    if (auto applied = ApplyProxy(installer, AskedProxy, *engine); !applied) {
      base::LogError("{}", applied.error().Text());
      return std::unexpected(base::Error("can not save proxy configuration data to the folder."));
    }
  } else if (auto noted = NoteEngineRestart(installer, *engine); !noted) {
    return std::unexpected(generic("Docker daemon configuration", noted.error()));
  }
  if (auto restarted = ApplyEngineChanges(installer); !restarted)
    return std::unexpected(generic("Docker daemon", restarted.error()));

  base::LogDebug("Creating folder {}", general.AssetPath);
  if (auto made = base::CreateFolder(general.AssetPath, 0775); !made)
    return std::unexpected(base::NewCanNotCreateFolder(general.AssetPath, made.error().Text()));
  base::LogDebug("Folder {} created", general.AssetPath);
  if (auto owned = modifyOwnerOfFolder(general.AssetPath); !owned) return owned;

  base::LogDebug("Init instalation with values: {}", deploy::ToJSON(deploy::MaskSecrets(values)));
  auto merged = deploy::CoalesceValues(installer.Application->Values, values);
  if (!merged) return std::unexpected(generic("Merge custom values to final values list", merged.error()));
  installer.Application->Values = std::move(*merged);

  if (installer.Environmnet && installer.Environmnet->Public) {
    VAVE = std::make_shared<service::VAVE>();
    VAVE->Agents = std::make_shared<service::Agents>(PublicAgents());
    state::Cache record = installer.Cache->Get();
    record.Agents = VAVE->Agents;
    record.Public = true;
    std::ignore = installer.Cache->Update(record);
  }

  if (auto removed = removeDefaultNetwork(); !removed) return removed;
  // As decided before anything changed (decideHostStage); a network the checkpoint cannot run
  // on was refused then.
  if (!Network) {
    auto decided = ReadNetworkDecision(installer, Subnet, true);
    if (!decided) return std::unexpected(decided.error());
    Network = std::move(*decided);
  }
  auto id = MakeNetworkAsDecided(installer, *Network, IPV4Only);
  if (!id) return std::unexpected(id.error());
  if (Network->What == NetworkDecision::Kind::Replace) Notices.push_back(Network->Why);
  NetworkID = *id;
  base::LogDebug("Using internal network ID: {}", NetworkID);
  return {};
}

std::expected<void, base::Error> Install::DownloadImages(const runtime::PullOptions& options) {
  const service::Agents* agents = VAVE ? VAVE->Agents.get() : nullptr;
  static const service::Agents none;
  auto images = ImagesNeeded(installer, installer.Application->Values, agents ? agents : &none);
  // From a bundle every image comes from it (loaded before the enrolment): one it lacks is an
  // error, never a pull.
  if (Offline) return Offline->Holds(images);
  if (auto room = CheckRoomForImages(installer, images, false); !room) return room;
  return runtime::PullImagesLocally(images, installer.Client->GetClient(), options);
}

std::expected<void, base::Error> Install::Run(std::ostream& out) {
  bool isPublic = installer.Environmnet && installer.Environmnet->Public;
  if (isPublic) {
    // A public checkpoint's services resolve through its own resolver, started first.
    if (NetworkID.empty())
      return std::unexpected(base::Error("Network ID is blank. Can not continue with installation ..."));
    auto resolver = runtime::Parse(installer.Application->Values).Get("pdns");
    if (!resolver) return std::unexpected(base::Error("the values hold no pdns resolver"));
    resolver->GetNetwotkOptions().NetworkID = NetworkID;
    std::string id = installer.Client->Create(std::nullopt, *resolver);
    auto address = installer.Client->GetContainerIP(std::nullopt, id);
    if (!address) return std::unexpected(address.error());
    DNSIP = *address;
  }
  return RenderAndStart(installer, RenderInputs{isPublic, DNSIP}, out);
}

std::expected<void, base::Error> Install::SaveCache() {
  state::Cache record = installer.Cache->Get();
  if (VAVE) {
    record.TunnelID = VAVE->TunnelID;
    record.Metadata = VAVE->Metadata;
    record.Secret = VAVE->Secret;
  }
  record.UpdateAgents(installer.Application->Values);
  record.SetValues(std::make_shared<deploy::Values>(installer.Application->Values));
  record.DNSIP = DNSIP;
  record.Engine = installer.Engine == runtime::EngineKind::Docker ? "" : runtime::EngineName(installer.Engine);
  record.Versions = installer.Versions ? installer.Versions->GetVersions() : nullptr;
  record.ImagesFrom = installer.NoRegistry ? "bundle" : "";
  record.Deployed = static_cast<std::int64_t>(std::time(nullptr));
  return installer.Cache->Update(record);
}

std::expected<bool, base::Error> Install::IsAlreadyInstalled() {
  auto ids = installer.Client->GetAll(std::nullopt, true);
  if (!ids) return std::unexpected(ids.error());
  return !ids->empty();
}

std::expected<void, base::Error> Install::RunHTTPSanityChecks() {
  const auto& general = *installer.Configuration->General;
  const service::HTTPClient& client = *installer.HTTPClient;
  struct Probe {
    std::string url;
    bool post;
    const char* failure;
    bool registry = false;
  } probes[] = {
      {general.VEKURL, false, "VEK API endpoint error: {}"},
      {general.RegistryURL, false, "VEK Registry return error: {}", true},
      {general.AsyncURL, true, "VEK scheduler endpoint return error: {}"},
  };
  for (const auto& probe : probes) {
    if (Offline && probe.registry) continue;  // the images come from the bundle
    base::LogDebug("Running HEAD request to URL: {}", probe.url);
    auto response =
        probe.post ? client.POST(client.DeadlineFromNow(), probe.url, service::GetHeadersForScheduler(), kSchedulerBody)
                   : client.HEAD(probe.url, service::EmptyHeaders());
    if (!response) {
      base::LogDebug("Received response with error: {}", response.error().Text());
      return std::unexpected(response.error());
    }
    if (response->StatusCode >= 402) {
      base::LogDebug("Received response with bad status code: {}", response->StatusCode);
      return std::unexpected(
          base::Error(fmt::format(fmt::runtime(probe.failure), service::PrepareHttpLogMessage(probe.url, *response))));
    }
  }
  return {};
}

std::expected<void, base::Error> Install::CheckRegistryLogin() { return actions::CheckRegistryLogin(installer); }

std::expected<void, base::Error> Install::CheckRoom(const deploy::Values& deployed) {
  return CheckRoomForImages(installer, ImagesBeforeEnrolment(installer, deployed), true);
}

std::expected<void, base::Error> Install::CheckRenders(const deploy::Values& deployed) {
  // On a copy of the application: the run renders again once the station is known.
  deploy::Application copy = *installer.Application;
  copy.Values = deployed;
  std::ostringstream told;
  auto rendered = RenderApplication(installer, copy, RenderInputs{false, ""}, told);
  auto refused = [](const base::Error& why) {
    return std::unexpected(base::Error(fmt::format(
        "The values cannot be deployed: {}. Mend them (--set, --values) and run install again; the one-time token "
        "was not used",
        why.Text())));
  };
  if (!rendered) return refused(rendered.error());
  if (auto accepted = CheckComposeAccepts(installer, rendered->Env, rendered->Compose, {runtime::ProfileFor(false)});
      !accepted)
    return refused(accepted.error());
  return {};
}

std::expected<void, base::Error> Install::StartInstalation() {
  auto station =
      service::StartInstall(*installer.HTTPClient, installer.Configuration->General->VEKURL, installer.Token);
  if (!station) return std::unexpected(station.error());
  VAVE = std::make_shared<service::VAVE>(std::move(*station));
  return {};
}

std::expected<void, base::Error> Install::RecordEnrolment() {
  // The token is spent now: the service's answer (the station, its secret and token) and the
  // journal that lets a second run finish reach the disk in one write, before anything else.
  state::Cache record = installer.Cache->Get();
  record.TunnelID = VAVE->TunnelID;
  record.Metadata = VAVE->Metadata;
  record.Secret = VAVE->Secret;
  record.Agents = VAVE->Agents;
  auto recorded = writeStep(record, state::Journal::kStepEnrolled);
  if (recorded) return {};
  base::LogError("The station is enrolled, but the install cannot be recorded: {}", recorded.error().Text());
  std::string tunnel = VAVE ? VAVE->TunnelID : "";
  return std::unexpected(base::Error(fmt::format(
      "The station {} is enrolled with the service, but this installation cannot be recorded in the installer's "
      "cache ({}); nothing was pulled or started. The one-time token is spent and this host does not hold the "
      "station's token: once the cause is mended, get a new one-time token (and remove the station {} in the "
      "service) and run install again",
      tunnel, recorded.error().Text(), tunnel)));
}

void Install::Resume(const state::Journal& journal) {
  state::Cache record = installer.Cache->Get();
  VAVE = std::make_shared<service::VAVE>();
  VAVE->TunnelID = record.TunnelID;
  VAVE->Secret = record.Secret;
  VAVE->Token = journal.StationToken;
  VAVE->Metadata = record.Metadata ? record.Metadata : std::make_shared<service::InstallerMetadata>();
  VAVE->Agents = record.Agents ? record.Agents : std::make_shared<service::Agents>();
  if (journal.Values && !journal.Values->is_null()) installer.Application->Values = *journal.Values;
  if (Subnet.empty()) Subnet = journal.Subnet;
  IPV4Only = IPV4Only || journal.IPV4Only;
}

std::expected<void, base::Error> Install::RecordStep(const char* step) {
  return writeStep(installer.Cache->Get(), step);
}

std::expected<void, base::Error> Install::writeStep(state::Cache record, const char* step) {
  auto journal =
      record.Install ? std::make_shared<state::Journal>(*record.Install) : std::make_shared<state::Journal>();
  journal->Step = step;
  if (VAVE) journal->StationToken = VAVE->Token;
  journal->Network = NetworkID;
  journal->Subnet = Subnet;
  journal->IPV4Only = IPV4Only;
  journal->Activated = Activated;
  journal->Values = std::make_shared<deploy::Values>(installer.Application->Values);
  record.Install = journal;
  record.Engine = installer.Engine == runtime::EngineKind::Docker ? "" : runtime::EngineName(installer.Engine);
  auto written = installer.Cache->Update(record);
  base::LogDebug("Installation step recorded: {}", step);
  // A debugging aid: a run killed right after the named step, as a power cut would leave it.
  if (installer.ProcessEnv.Get("VEK_DEBUG_KILL_AFTER") == step) ::kill(::getpid(), SIGKILL);
  return written;
}

std::expected<bool, base::Error> Install::VerifyInstallation() {
  auto found = WaitForServices(installer, Wait, Watcher);
  if (!found) return std::unexpected(found.error());
  NotRunning = std::move(*found);
  return NotRunning.empty();
}

std::expected<void, base::Error> Install::EndInstall(bool activate) {
  service::VAVE_END report;
  report.Success = InstallStatus;
  report.Activate = activate;
  report.Statistics = false;
  report.OsVersion = installer.Host.OsName + " " + installer.Host.OsVersion;
  report.Version = base::kInstallationVersion;
  auto ended = service::EndInstall(*installer.HTTPClient, installer.Configuration->General->VEKURL,
                                   VAVE ? VAVE->Token : "", report);
  if (!ended) return ended;
  clear(installer);
  return {};
}

std::expected<void, base::Error> Install::CheckNotInstalled() {
  base::LogDebug("Trying to verify if instalation is exist");
  auto exists = IsAlreadyInstalled();
  if (!exists) {
    base::LogError("{}", exists.error().Text());
    return std::unexpected(
        base::Keyed("Can not verify current state of instalation ...", "errorCanNotVerifyCurrentInstalation"));
  }
  if (runtime::CheckCurrentInstalation(*installer.Configuration) && *exists)
    return std::unexpected(
        logged(base::Keyed("Instalation exist, please use update command instead of install or uninstall first",
                           "errorInstalationExist")));
  // A finished install whose services are stopped is still this host's station: a new one-time
  // token would enrol a second station and drop the first one's token.
  state::Cache record = installer.Cache->Get();
  if (record.Install && record.Install->Finished() && !record.TunnelID.empty())
    return std::unexpected(logged(base::Error(fmt::format(
        "The checkpoint of station {} is installed on this host (its services may be stopped): run start to start "
        "it again, or uninstall first to install a new station",
        record.TunnelID))));
  return {};
}

std::expected<void, base::Error> Install::configureProxy(InstallProgress& progress) {
  base::LogDebug("Proxy is enabled");
  // An entry the engine's NO_PROXY cannot take is refused before the proxy is asked for.
  if (auto noProxy = NoProxyList(installer, ""); !noProxy) return std::unexpected(logged(noProxy.error()));
  if (!progress.AskProxy) return std::unexpected(base::Error("the proxy was asked for, and nobody can give it"));
  auto proxy = progress.AskProxy();
  if (!proxy) return std::unexpected(proxy.error());
  // The probes, the registry login and the version question go through it; a run refused by
  // any of them leaves the engine's files as they were.
  AskedProxy = std::make_shared<service::Proxy>(std::move(*proxy));
  auto noProxy = NoProxyList(installer, Subnet);
  if (!noProxy) return std::unexpected(logged(noProxy.error()));
  AskedProxy->NoProxy = *noProxy;
  installer.UseProxy(AskedProxy);
  return {};
}

std::expected<void, base::Error> Install::recordFor(const char* step) {
  if (installer.Environmnet && installer.Environmnet->Public) return {};
  auto recorded = RecordStep(step);
  if (recorded) return {};
  base::LogError("{}", recorded.error().Text());
  return std::unexpected(base::Error(fmt::format(
      "The step \"{}\" of the installation of station {} cannot be recorded in the installer's cache (the steps "
      "before it are): {}",
      step, VAVE ? VAVE->TunnelID : "", recorded.error().Text())));
}

std::expected<void, InstallFailure> Install::Apply(const deploy::Values& values, InstallProgress& progress) {
  auto begins = prepare(values);
  if (!begins) return fail(logged(begins.error()), InstallNext::Nothing);
  InstallStage& stage = *begins;
  Subnet = stage.Subnet;
  IPV4Only = stage.IPV4Only;
  installer.ConvergeLimit = ConvergeLimitFor(Wait);
  if (auto begun = beginStage(progress, stage); !begun) return begun;
  if (auto checked = checkBundleStage(stage); !checked) return checked;
  if (auto known = checkBeforeEnrolmentStage(progress, stage); !known) return known;
  if (auto decided = decideHostStage(stage); !decided) return decided;
  if (auto prepared = prepareHostStage(values, progress, stage); !prepared) return prepared;
  if (auto enrolled = enrolStage(stage); !enrolled) return enrolled;
  // From here on an enrolled station is recorded, and every failure is reported to the service.
  if (!stage.Public) stage.Next = InstallNext::Continue;
  auto running = deployStage(progress, stage);
  if (!running) return std::unexpected(running.error());
  return reportStage(progress, stage, *running);
}

std::expected<void, InstallFailure> Install::beginStage(InstallProgress& progress, const InstallStage& stage) {
  if (stage.Resuming) {
    base::LogInfo("Continuing the installation recorded at step {}", stage.Journal->Step);
    tell(progress.Continuing, installer.Cache->Get().TunnelID, stage.Journal->Step);
  } else if (auto fresh = CheckNotInstalled(); !fresh) {
    return fail(fresh.error(), InstallNext::Nothing);
  }
  return {};
}

std::expected<void, InstallFailure> Install::checkBundleStage(const InstallStage& stage) {
  // A bundle is checked whole before anything else, and it must hold every image the station may
  // need: a bundle that differs from its manifest never spends the token, and nothing of it is loaded.
  // It is checked against the values the run deploys (a resumed install's are its journal's).
  if (BundleFolder.empty()) return {};
  auto bundle = OfflineBundle::Open(installer, BundleFolder, ImagesBeforeEnrolment(installer, stage.Values));
  if (!bundle) return fail(logged(bundle.error()), InstallNext::Nothing);
  Offline = std::make_shared<const OfflineBundle>(std::move(*bundle));
  return {};
}

std::expected<void, InstallFailure> Install::checkBeforeEnrolmentStage(InstallProgress& progress,
                                                                       const InstallStage& stage) {
  // What is found out before the token is spent and before the engine's settings change.
  if (stage.Public) return {};
  const InstallNext next = stage.Next;
  if (ProxyEnabled)
    if (auto configured = configureProxy(progress); !configured) return fail(configured.error(), next);
  base::LogDebug("Run sanity checks");
  if (auto probed = RunHTTPSanityChecks(); !probed) {
    base::LogError("Sanity checks failed with error: {}", probed.error().Text());
    return fail(base::Error("vekConnectionFailed"), next);
  }
  tell(progress.Probed);
  if (!Offline)
    if (auto login = CheckRegistryLogin(); !login) return fail(logged(login.error()), next);
  // The checks' warnings are shown and the install goes on; a failed check stops it.
  if (!stage.Resuming) {
    auto checks = RunHostChecks(installer, {Subnet, false, true, Offline != nullptr});
    tell(progress.HostChecked, checks);
    if (!Ready(checks))
      return fail(base::Keyed("The host is not ready for the checkpoint (the failed checks are above); the "
                              "one-time token was not used",
                              "hostNotReady"),
                  next);
  }
  auto versions = installer.PrepareVersions();
  if (!versions) return fail(logged(versions.error()), next);
  if (progress.CheckInstallerVersion)
    if (auto checked = progress.CheckInstallerVersion((*versions)->GetInstallerVersion()); !checked)
      return fail(logged(checked.error()), next);
  if (stage.Resuming) {
    Resume(*stage.Journal);
    return {};
  }
  if (!Offline)
    if (auto room = CheckRoom(stage.Values); !room) return fail(logged(room.error()), next);
  if (auto renders = CheckRenders(stage.Values); !renders) return fail(logged(renders.error()), next);
  return {};
}

std::expected<void, InstallFailure> Install::decideHostStage(const InstallStage& stage) {
  // The engine's settings and the network are decided before the host changes: a daemon.json
  // that is no JSON object, a subnet that is not valid, or a network in use with another subnet
  // or of another kind, is refused with daemon.json, the proxy's files, the images and the
  // engine as they were, and the token unspent.
  auto refused = [&](const std::string& why) {
    return fail(
        logged(base::Error(fmt::format("{}. Nothing on this host was changed{}", why,
                                       stage.Public || stage.Resuming ? "" : " and the one-time token was not used"))),
        stage.Next);
  };
  auto engine = decideEngineSettings();
  if (!engine) return fail(logged(engine.error()), stage.Next);
  if (engine->Daemon && engine->Daemon->What == runtime::DaemonSettingsChange::Kind::Refuse)
    return refused(fmt::format("{}: {}", engine->DaemonFile, engine->Daemon->Why));
  auto network = ReadNetworkDecision(installer, Subnet, true);
  if (!network) return fail(logged(network.error()), stage.Next);
  if (network->What == NetworkDecision::Kind::Refuse) return refused(network->Why);
  EngineSettings = std::move(*engine);
  Network = std::move(*network);
  return {};
}

std::expected<void, InstallFailure> Install::prepareHostStage(const deploy::Values& values, InstallProgress& progress,
                                                              const InstallStage& stage) {
  if (Offline) {
    if (auto brought = Offline->Bring(installer, !stage.Public && !stage.Resuming); !brought)
      return fail(logged(brought.error()), stage.Next);
    tell(progress.BundleLoaded, *Offline);
  }
  if (auto ready = InitInstallation(values); !ready) return fail(logged(ready.error()), stage.Next);
  if (AskedProxy) tell(progress.ProxyLoaded);
  for (const auto& notice : Notices) tell(progress.Notice, notice);
  return {};
}

std::expected<void, InstallFailure> Install::enrolStage(const InstallStage& stage) {
  if (stage.Resuming) {
    // The values of this run (the recorded ones with any new ones laid over them) are the ones to finish with.
    if (auto recorded = RecordStep(stage.Journal->Step.c_str()); !recorded)
      return fail(logged(recorded.error()), stage.Next);
    return {};
  }
  if (stage.Public) return {};
  if (auto enrolled = StartInstalation(); !enrolled) {
    base::LogError("{}", enrolled.error().Text());
    if (service::IsNotFound(enrolled.error()))
      return fail(base::Keyed("On-time token is expired, please refresh your token and try again ...", "tokenExpired"),
                  stage.Next);
    return fail(base::Keyed(kAPICallFailed, "errorAPICall"), stage.Next);
  }
  if (auto recorded = RecordEnrolment(); !recorded) {
    std::ignore = EndInstall(false);
    return fail(recorded.error(), InstallNext::Nothing);  // the error says what is left and what to do
  }
  return {};
}

std::unexpected<InstallFailure> Install::failAfterEnrolment(const InstallStage& stage, base::Error e) {
  // An enrolled station's failure is reported to the service (which also removes the rendered
  // files); a public checkpoint only removes them.
  if (stage.Public)
    clear(installer);
  else
    std::ignore = EndInstall(false);
  return fail(std::move(e), stage.Next, !stage.Public);
}

std::expected<bool, InstallFailure> Install::deployStage(InstallProgress& progress, const InstallStage& stage) {
  runtime::PullOptions pull = progress.Pulling && !Offline ? progress.Pulling() : runtime::PullOptions{};
  if (auto pulled = DownloadImages(pull); !pulled) return failAfterEnrolment(stage, logged(pulled.error()));
  if (!Offline) tell(progress.Pulled);
  if (auto recorded = recordFor(state::Journal::kStepPulled); !recorded)
    return failAfterEnrolment(stage, recorded.error());

  std::ostringstream unheard;
  std::ostream& out = progress.Starting ? progress.Starting() : unheard;
  if (auto ran = Run(out); !ran) {
    base::LogError("{}", ran.error().Text());
    return failAfterEnrolment(stage, base::Error(kStartFailed));
  }
  tell(progress.Started);
  if (auto recorded = recordFor(state::Journal::kStepStarted); !recorded)
    return failAfterEnrolment(stage, recorded.error());

  auto save = [this] { return SaveCache(); };
  if (auto saved = progress.Saving ? progress.Saving(save) : save(); !saved)
    return failAfterEnrolment(stage, saved.error());

  base::LogDebug("Verifying instalation ...");
  if (progress.Verifying) Watcher = progress.Verifying();
  auto state = VerifyInstallation();
  if (!state) {
    base::LogError("{}", state.error().Text());
    return failAfterEnrolment(stage, base::Error(kVerifyFailed));
  }
  InstallStatus = *state;
  tell(progress.Verified, *state, NotRunning);
  if (auto recorded = recordFor(state::Journal::kStepVerified); !recorded)
    return failAfterEnrolment(stage, recorded.error());
  return *state;
}

std::expected<void, InstallFailure> Install::reportStage(InstallProgress& progress, const InstallStage& stage,
                                                         bool running) {
  if (stage.Public) {
    // Nothing reports to the service here, yet the rendered files (the exporter's token among
    // them) must not stay behind.
    clear(installer);
    if (!running)
      return fail(base::Error(fmt::format(kServicesDown, "", "run update to start it again")), InstallNext::Update);
    return {};
  }
  // The operator chooses only when the service lets them and the services run.
  bool choose = VAVE && VAVE->Metadata && VAVE->Metadata->Options && VAVE->Metadata->Options->Activate;
  Activated = running && (Activate || !choose || (progress.AskActivation && progress.AskActivation()));
  if (auto ended = EndInstall(Activated); !ended) {
    base::LogError("{}", ended.error().Text());
    return fail(base::Keyed(kAPICallFailed, "errorAPICall"), stage.Next, true);
  }
  if (!running)
    return fail(base::Error(fmt::format(kServicesDown, ", reported to the service as not running and not activated",
                                        "run the same install command again to finish the installation")),
                stage.Next);
  if (auto recorded = RecordStep(state::Journal::kStepFinished); !recorded)
    return fail(logged(recorded.error()), stage.Next);
  return {};
}

}  // namespace vek::actions
