// The install's run: its stages in the order Apply takes them. What they call is in the files of
// its concepts: where it begins (install_inputs.hpp), the checks before the token
// (install_checks.cpp), the host's changes (install_host.cpp), the station's exchanges and the
// journal (install_journal.cpp), and its plan (install_plan.cpp).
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

constexpr const char* kStartFailed =
    "Instalation failed, can not start containers, please check the log for more information";
constexpr const char* kVerifyFailed = "Verify installation failed, please check the log for more information";
// The first placeholder takes an extra clause on what the service was told (empty for a public
// checkpoint), the second the command that finishes the job; reportStage fills both.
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

// A public checkpoint does not enrol, so no service answer names its agents. InitInstallation puts
// these into VAVE and the cache, where the image selection reads them.
service::Agents PublicAgents() { return service::Agents{1, 1, 1, 1, 1, 1, 1, 1}; }

std::expected<void, InstallFailure> Install::Apply(const deploy::Values& values, InstallProgress& progress) {
  auto begins = prepare(values);
  if (!begins) return fail(logged(begins.error()), InstallNext::Nothing);
  InstallStage& stage = *begins;
  installer.ConvergeLimit = ConvergeLimitFor(Wait);
  if (auto begun = beginStage(progress, stage); !begun) return begun;
  if (auto checked = checkBundleStage(stage); !checked) return checked;
  if (auto known = checkBeforeEnrolmentStage(progress, stage); !known) return known;
  auto decided = decideHostStage(stage);
  if (!decided) return std::unexpected(decided.error());
  if (auto prepared = prepareHostStage(progress, stage, *decided); !prepared) return prepared;
  if (auto enrolled = enrolStage(stage); !enrolled) return enrolled;
  // From here on an enrolled station is recorded, and every failure is reported to the service.
  if (!stage.Public) stage.Next = InstallNext::Continue;
  auto running = deployStage(progress, stage);
  if (!running) return std::unexpected(running.error());
  return reportStage(progress, stage, *running);
}

std::expected<void, InstallFailure> Install::beginStage(InstallProgress& progress, const InstallStage& stage) {
  // A resumed run skips CheckNotInstalled: the interrupted run may already have started
  // containers, and these would make the check refuse its own continuation.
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

std::expected<InstallDecisions, InstallFailure> Install::decideHostStage(const InstallStage& stage) {
  // A daemon.json that is no JSON object, a subnet that is not valid, or a network in use with
  // another subnet or of another kind, is refused with daemon.json, the proxy's files, the images
  // and the engine as they were, and the token unspent.
  auto refused = [&](const std::string& why) {
    return fail(
        logged(base::Error(fmt::format("{}. Nothing on this host was changed{}", why,
                                       stage.Public || stage.Resuming ? "" : " and the one-time token was not used"))),
        stage.Next);
  };
  auto decided = decide(stage);
  if (!decided) return fail(logged(decided.error()), stage.Next);
  Plan carried{"install"};
  PlanInstallHost(*decided, carried);
  LogPlan(carried);
  if (decided->Engine.Daemon && decided->Engine.Daemon->What == runtime::DaemonSettingsChange::Kind::Refuse)
    return refused(fmt::format("{}: {}", decided->Engine.DaemonFile, decided->Engine.Daemon->Why));
  if (decided->Network.What == NetworkDecision::Kind::Refuse) return refused(decided->Network.Why);
  return std::move(*decided);
}

std::expected<void, InstallFailure> Install::prepareHostStage(InstallProgress& progress, const InstallStage& stage,
                                                              const InstallDecisions& decided) {
  if (Offline) {
    if (auto brought = Offline->Bring(installer, !stage.Public && !stage.Resuming); !brought)
      return fail(logged(brought.error()), stage.Next);
    tell(progress.BundleLoaded, *Offline);
  }
  if (auto ready = InitInstallation(decided); !ready) return fail(logged(ready.error()), stage.Next);
  if (AskedProxy) tell(progress.ProxyLoaded);
  for (const auto& notice : Notices) tell(progress.Notice, notice);
  return {};
}

std::expected<void, InstallFailure> Install::enrolStage(const InstallStage& stage) {
  // An enrolled station does not enrol twice. The same step is written back, so the journal does
  // not move forward, but it takes on this run's values, subnet and network.
  if (stage.Resuming) {
    // The values of this run (the recorded ones with any new ones laid over them) are the ones to finish with.
    if (auto recorded = RecordStep(stage.Journal->Step.c_str()); !recorded)
      return fail(logged(recorded.error()), stage.Next);
    return {};
  }
  if (stage.Public) return {};
  if (auto enrolled = StartInstalation(); !enrolled) {
    base::LogError("{}", enrolled.error().Text());
    // A not-found answer is told apart because the operator can fix it with a fresh token, while
    // other failures point to the log.
    if (service::IsNotFound(enrolled.error()))
      return fail(base::Keyed("On-time token is expired, please refresh your token and try again ...", "tokenExpired"),
                  stage.Next);
    return fail(base::Keyed(kAPICallFailed, "errorAPICall"), stage.Next);
  }
  if (auto recorded = RecordEnrolment(); !recorded) {
    // Closing the enrolment is only an attempt, and its result is ignored so that the recording
    // error is the one returned. Next is Nothing, as there is no journal to continue from.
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
  // The original failure is returned even if the report to the service fails too. The last
  // argument marks the failure as one of a recorded station, which a public checkpoint is not.
  return fail(std::move(e), stage.Next, !stage.Public);
}

// Pulls, starts, saves and verifies, recording a step after the pull, the start and the
// verification, so that the journal never claims more than was done. It returns whether the
// services run; services that are down are not an error here, since reportStage still has to
// report them.
std::expected<bool, InstallFailure> Install::deployStage(InstallProgress& progress, const InstallStage& stage) {
  // With a bundle nothing is pulled, so the driver is not asked for its pull display.
  runtime::PullOptions pull = progress.Pulling && !Offline ? progress.Pulling() : runtime::PullOptions{};
  if (auto pulled = DownloadImages(pull); !pulled) return failAfterEnrolment(stage, logged(pulled.error()));
  if (!Offline) tell(progress.Pulled);
  if (auto recorded = recordFor(state::Journal::kStepPulled); !recorded)
    return failAfterEnrolment(stage, recorded.error());

  // The fallback stream is declared before the reference and lives as long as the function, so
  // `out` stays valid when the driver offers no stream.
  std::ostringstream unheard;
  std::ostream& out = progress.Starting ? progress.Starting() : unheard;
  if (auto ran = Run(out); !ran) {
    base::LogError("{}", ran.error().Text());
    return failAfterEnrolment(stage, base::Error(kStartFailed));
  }
  tell(progress.Started);
  if (auto recorded = recordFor(state::Journal::kStepStarted); !recorded)
    return failAfterEnrolment(stage, recorded.error());

  // The driver may wrap the saving in its own display. It is handed the function and has to call
  // it, because only the result the hook returns is looked at.
  auto save = [this] { return SaveCache(); };
  if (auto saved = progress.Saving ? progress.Saving(save) : save(); !saved)
    return failAfterEnrolment(stage, saved.error());

  base::LogDebug("Verifying instalation ...");
  // The watcher has to be in place before VerifyInstallation, which passes it to the waiting loop.
  if (progress.Verifying) Watcher = progress.Verifying();
  auto state = VerifyInstallation();
  if (!state) {
    base::LogError("{}", state.error().Text());
    return failAfterEnrolment(stage, base::Error(kVerifyFailed));
  }
  // Set before any report is made: EndInstall reads it as the success flag.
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
  // Services that are down are never activated, and the operator is not asked. When they run,
  // activation follows from the Activate option or from a service that offers no choice; otherwise
  // the operator decides, and without a hook to ask the answer is no.
  Activated = running && (Activate || !choose || (progress.AskActivation && progress.AskActivation()));
  if (auto ended = EndInstall(Activated); !ended) {
    base::LogError("{}", ended.error().Text());
    return fail(base::Keyed(kAPICallFailed, "errorAPICall"), stage.Next, true);
  }
  // Reported first and failed afterwards, so the service knows the state. The finishing step is
  // not recorded, so the same command picks the installation up again.
  if (!running)
    return fail(base::Error(fmt::format(kServicesDown, ", reported to the service as not running and not activated",
                                        "run the same install command again to finish the installation")),
                stage.Next);
  // Written last, after the service has accepted the report: CheckNotInstalled takes a finished
  // journal as proof of an installed station and refuses a further install. The same write stores
  // Activated.
  if (auto recorded = RecordStep(state::Journal::kStepFinished); !recorded)
    return fail(logged(recorded.error()), stage.Next);
  return {};
}

}  // namespace vek::actions
