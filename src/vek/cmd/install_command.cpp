// The driver of `install`: the regular path enrols a station with a one-time token; the public
// path installs without enrolment, proxy, probes, version check or activation.

#include <memory>

#include "vek/actions/install.hpp"
#include "vek/actions/proxy_change.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/dry_run.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/progress.hpp"
#include "vek/cmd/proxy_input.hpp"
#include "vek/cmd/root.hpp"
#include "vek/cmd/summary.hpp"
#include "vek/cmd/token_input.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/service/proxy.hpp"
#include "vek/terminal/answers.hpp"

namespace vek::cmd {
namespace {

constexpr const char* kVerifyFailed = "Verify installation failed, please check the log for more information";
constexpr const char* kServicesDown =
    "Installation failed: the services above are not running; their last log lines are in the log. The checkpoint "
    "stays installed{}. Once the cause is mended, {}";
constexpr const char* kRunInstallAgain = "run the same install command again to finish the installation";
constexpr const char* kRunUpdate = "run update to start it again";
constexpr const char* kContinuing = "continuingInstallation";
constexpr const char* kHowToContinue = "installationRecorded";

// Logs a failure at error level and hands it on.
base::Error logged(base::Error e) {
  base::LogError("{}", e.Text());
  return e;
}

Result checkExisting(actions::Install& install) {
  base::LogDebug("Trying to verify if instalation is exist");
  auto exists = install.IsAlreadyInstalled();
  if (!exists) {
    base::LogError("{}", exists.error().Text());
    return std::unexpected(
        base::Keyed("Can not verify current state of instalation ...", "errorCanNotVerifyCurrentInstalation"));
  }
  if (runtime::CheckCurrentInstalation(*install.installer.Configuration) && *exists) {
    base::Error refused = base::Keyed(
        "Instalation exist, please use update command instead of install or uninstall first", "errorInstalationExist");
    base::LogError("{}", refused.Text());
    return std::unexpected(refused);
  }
  // A finished install whose services are stopped is still this host's station: a new one-time
  // token would enrol a second station and drop the first one's token.
  state::Cache record = install.installer.Cache->Get();
  if (record.Install && record.Install->Finished() && !record.TunnelID.empty()) {
    base::Error stopped(fmt::format(
        "The checkpoint of station {} is installed on this host (its services may be stopped): run start to start "
        "it again, or uninstall first to install a new station",
        record.TunnelID));
    base::LogError("{}", stopped.Text());
    return std::unexpected(stopped);
  }
  return {};
}

// The operator's proxy, saved and handed to the engine; every later request goes through it.
Result configureProxy(actions::Install& install, terminal::UI& ui) {
  actions::Installer& installer = install.installer;
  base::LogDebug("Proxy is enabled");
  // An entry the engine's NO_PROXY cannot take is refused before the proxy is asked for.
  if (auto noProxy = actions::NoProxyList(installer, ""); !noProxy) return std::unexpected(logged(noProxy.error()));
  ui.Output("");
  ui.Output("For further continued sanity check please configure your proxy:", terminal::WithInfoStyle());
  ui.Output("");
  auto proxy = ProceedProxyInput(install.ProxyInput, install.ProxyURL, install.ProxyUsername, install.ProxyPassword, ui,
                                 installer.ProcessEnv);
  if (!proxy) {
    base::LogError("{}", proxy.error().Text());
    std::string reason = base::reasonAndError(&proxy.error());
    if (reason == "ProxyEnvVarsNotFound")
      return std::unexpected(
          base::Keyed("You selected option to load proxy configuration from env variables, but these env "
                      "variables were not found installation. Check if you have exported these env variables "
                      "correctly or if they are set in the system and try this action again. More information "
                      "about this error can be found in the log...",
                      "proxyMissingEnvVar"));
    if (reason == "ProxyEnvVarsFound")
      return std::unexpected(
          base::Keyed("Some env vars for proxy configuration exist. Remove env vars for proxy configuration "
                      "first and then try this operation again.",
                      "proxyRemoveEnvVars"));
    return std::unexpected(
        base::NewInstallerError("Error occurred during proceed customer input", "error", proxy.error().Text()));
  }
  // The engine takes the drop-in up with the daemon settings: one restart for both.
  // The subnet given now, or the one an unfinished install recorded; an address the engine
  // picks is not known yet.
  auto journal = installer.Cache->Get().Install;
  std::string subnet = !install.Subnet.empty() ? install.Subnet : journal ? journal->Subnet : "";
  if (auto applied = actions::ApplyProxy(installer, std::make_shared<service::Proxy>(std::move(*proxy)), subnet);
      !applied) {
    base::LogError("{}", applied.error().Text());
    return std::unexpected(base::Error("can not save proxy configuration data to the folder."));
  }
  ui.Output("Loading proxy configuration to docker", terminal::WithSuccessStyle());
  return {};
}

// Records a step of an enrolled station's install; the public path has no journal.
Result record(actions::Install& install, const char* step) {
  bool isPublic = install.installer.Environmnet && install.installer.Environmnet->Public;
  if (isPublic) return {};
  auto recorded = install.RecordStep(step);
  if (!recorded) {
    base::LogError("{}", recorded.error().Text());
    std::ignore = install.EndInstall(false);
    return std::unexpected(base::Error(fmt::format(
        "The step \"{}\" of the installation of station {} cannot be recorded in the installer's cache (the steps "
        "before it are): {}",
        step, install.VAVE ? install.VAVE->TunnelID : "", recorded.error().Text())));
  }
  return {};
}

// Images, start, cache and verification: the steps both paths share. Gives the verification's result.
std::expected<bool, base::Error> deploy(actions::Install& install, terminal::UI& ui) {
  runtime::PullOptions pull = startDownloads(ui, install.installer.ProcessEnv, install.PullWorkers);
  if (auto pulled = install.DownloadImages(pull); !pulled) {
    base::LogError("{}", pulled.error().Text());
    std::ignore = install.EndInstall(false);
    return std::unexpected(pulled.error());
  }
  imagesDownloaded(ui);
  if (auto recorded = record(install, state::Journal::kStepPulled); !recorded) return std::unexpected(recorded.error());

  ui.Output("Starting application components ...", terminal::WithHeaderStyle());
  ui.Output("");
  auto [out, err] = ui.OutputWriters();
  if (auto ran = install.Run(out); !ran) {
    base::LogError("{}", ran.error().Text());
    std::ignore = install.EndInstall(false);
    return std::unexpected(base::Error(kStartFailed));
  }
  componentsStarted(ui);
  if (auto recorded = record(install, state::Journal::kStepStarted); !recorded)
    return std::unexpected(recorded.error());

  if (auto saved = saveCache(ui, [&] { return install.SaveCache(); }); !saved) {
    std::ignore = install.EndInstall(false);
    return std::unexpected(saved.error());
  }

  base::LogDebug("Verifying instalation ...");
  ui.Output("Verify installation ...", terminal::WithHeaderStyle());
  ui.Output("");
  install.Watcher = waitingForServices(ui, install.Wait);
  auto state = install.VerifyInstallation();
  if (!state) {
    base::LogError("{}", state.error().Text());
    std::ignore = install.EndInstall(false);
    return std::unexpected(base::Error(kVerifyFailed));
  }
  install.InstallStatus = *state;
  if (*state)
    ui.Output("Verify instalation completed! All services are running properly ...", terminal::WithSuccessStyle());
  else {
    ui.Output("Some services are not running properly.", terminal::WithErrorStyle());
    notRunning(ui, install.installer, install.NotRunning);
  }
  if (auto recorded = record(install, state::Journal::kStepVerified); !recorded)
    return std::unexpected(recorded.error());
  return *state;
}

bool chooseActivation(actions::Install& install, terminal::UI& ui, bool state) {
  if (install.Activate || !state) return state;
  bool ask = install.VAVE && install.VAVE->Metadata && install.VAVE->Metadata->Options &&
             install.VAVE->Metadata->Options->Activate;
  if (!ask) return true;
  ui.Output("Checkpoint activation", terminal::WithHeaderStyle());
  ui.Output("");
  auto answer = ui.Input({"doYouActivate", "info", false});
  return answer && terminal::AnswersYes(*answer, install.installer.Lang);
}

Result runInstall(actions::Install& install, terminal::UI& ui, const deploy::Options& opts, RunSummary& summary) {
  actions::Installer& installer = install.installer;
  // An enrolled station whose install did not finish is taken up again; anything else is a
  // new installation, refused while a checkpoint is there.
  auto journal = installer.Cache->Get().Install;
  bool resuming = journal && journal->Resumable();
  if (resuming) {
    base::LogInfo("Continuing the installation recorded at step {}", journal->Step);
    // The tunnel ID is the service's text: a value of the line, never part of its format.
    ui.Output(kContinuing, installer.Cache->Get().TunnelID, journal->Step, terminal::WithInfoStyle());
    ui.Output("");
  } else if (auto fresh = checkExisting(install); !fresh) {
    return fresh;
  }
  summary.Next = resuming ? kNextContinue : kNextRunAgain;

  if (install.IsProxyEnabled()) {
    if (auto configured = configureProxy(install, ui); !configured) return configured;
  }
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());

  base::LogDebug("Run sanity checks");
  if (auto probed = install.RunHTTPSanityChecks(); !probed) {
    base::LogError("Sanity checks failed with error: {}", probed.error().Text());
    return std::unexpected(base::Error("vekConnectionFailed"));
  }
  ui.Output("apiTestConnection", terminal::WithSuccessStyle());
  ui.Output("registryTestConnection", terminal::WithSuccessStyle());
  ui.Output("schedulerEndPointConnection", terminal::WithSuccessStyle());
  // A host that could not pull is found out before the token is spent.
  if (auto login = install.CheckRegistryLogin(); !login) return std::unexpected(logged(login.error()));
  // So is a host that is not ready: the checks' warnings are shown and the install goes on.
  if (!resuming) {
    std::string subnet = !install.Subnet.empty() ? install.Subnet : journal ? journal->Subnet : "";
    auto checks = actions::RunHostChecks(installer, {subnet, false, true});
    PrintHostChecks(ui, checks, true);
    if (!actions::Ready(checks))
      return std::unexpected(
          base::Keyed("The host is not ready for the checkpoint (the failed checks are above); the "
                      "one-time token was not used",
                      "hostNotReady"));
  }

  auto versions = installer.PrepareVersions();
  if (!versions) return std::unexpected(logged(versions.error()));
  if (auto checked = runtime::VerifyInstallationVersion((*versions)->GetInstallerVersion(), ui, base::GetVersion());
      !checked)
    return std::unexpected(logged(checked.error()));
  if (resuming) install.Resume(*journal);
  // A host without room for the images is found out before the token is spent, and before
  // the engine's settings change.
  if (!resuming) {
    if (auto room = install.CheckRoom(*values); !room) return std::unexpected(logged(room.error()));
  }
  if (auto ready = install.InitInstallation(*values); !ready) return std::unexpected(logged(ready.error()));
  for (const auto& notice : install.Notices) ui.Output(notice, terminal::WithInfoStyle());
  if (resuming) {
    // The values of this run (the recorded ones with any new ones laid over them) are the ones to finish with.
    if (auto recorded = install.RecordStep(journal->Step.c_str()); !recorded)
      return std::unexpected(logged(recorded.error()));
  } else if (auto enrolled = install.StartInstalation(); !enrolled) {
    base::LogError("{}", enrolled.error().Text());
    if (service::IsNotFound(enrolled.error()))
      return std::unexpected(
          base::Keyed("On-time token is expired, please refresh your token and try again ...", "tokenExpired"));
    return std::unexpected(
        base::Keyed("Can not continue with installing process, please check log file ...", "errorAPICall"));
  } else if (auto recorded = install.RecordEnrolment(); !recorded) {
    summary.Next.clear();  // the error says what is left and what to do
    std::ignore = install.EndInstall(false);
    return std::unexpected(recorded.error());
  }

  // From here on the station is enrolled and recorded: a failure says how to go on.
  summary.Next = kNextContinue;
  auto failed = [&ui](base::Error e) -> Result {
    ui.Output(kHowToContinue, terminal::WithWarningStyle());
    return std::unexpected(std::move(e));
  };
  auto state = deploy(install, ui);
  if (!state) return failed(state.error());
  bool activate = chooseActivation(install, ui, *state);
  install.Activated = activate;
  if (auto ended = install.EndInstall(activate); !ended) {
    base::LogError("{}", ended.error().Text());
    return failed(base::Keyed("Can not continue with installing process, please check log file ...", "errorAPICall"));
  }
  if (!*state)
    return std::unexpected(base::Error(
        fmt::format(kServicesDown, ", reported to the service as not running and not activated", kRunInstallAgain)));
  if (auto recorded = install.RecordStep(state::Journal::kStepFinished); !recorded)
    return std::unexpected(logged(recorded.error()));
  completed(ui);
  return {};
}

Result runInstallAsPublic(actions::Install& install, terminal::UI& ui, const deploy::Options& opts,
                          RunSummary& summary) {
  if (auto fresh = checkExisting(install); !fresh) return fresh;
  summary.Next = kNextRunAgain;
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  if (auto ready = install.InitInstallation(*values); !ready) return std::unexpected(logged(ready.error()));
  for (const auto& notice : install.Notices) ui.Output(notice, terminal::WithInfoStyle());
  auto state = deploy(install, ui);
  if (!state) return std::unexpected(state.error());
  // Nothing reports to the service here, yet the rendered files (the exporter's token among
  // them) must not stay behind.
  actions::clear(install.installer);
  if (!*state) {
    summary.Next = kNextRun;
    summary.Command = "update";
    return std::unexpected(base::Error(fmt::format(kServicesDown, "", kRunUpdate)));
  }
  completed(ui);
  return {};
}

// What install would do, against the host as it is; nothing is sent to the service.
std::expected<actions::Plan, base::Error> planInstall(actions::Install& install, terminal::UI& ui,
                                                      const deploy::Options& opts) {
  actions::Installer& installer = install.installer;
  actions::Plan plan{"install"};
  state::Cache record = installer.Cache->Get();
  const bool isPublic = settings().IsPublic();
  auto journal = record.Install;
  const bool resuming = !isPublic && journal && journal->Resumable();
  if (!resuming)
    if (auto fresh = checkExisting(install); !fresh) return std::unexpected(fresh.error());
  std::optional<std::string> proxy;
  if (install.IsProxyEnabled()) {
    auto input = ProceedProxyInput(install.ProxyInput, install.ProxyURL, install.ProxyUsername, install.ProxyPassword,
                                   ui, installer.ProcessEnv);
    if (!input) return std::unexpected(input.error());
    proxy = input->GetURL();
  }
  actions::PlanDaemonSettings(installer, actions::kDockerConfigFolder, plan);
  if (auto engine = actions::PlanEngineSettings(installer, proxy, plan); !engine)
    return std::unexpected(engine.error());

  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  if (resuming && journal->Values && !journal->Values->is_null()) installer.Application->Values = *journal->Values;
  auto merged = deploy::CoalesceValues(installer.Application->Values, *values);
  if (!merged) return std::unexpected(merged.error());
  installer.Application->Values = std::move(*merged);
  if (isPublic) {
    // As the install records them for a public checkpoint (in this run's memory only).
    record.Agents = std::make_shared<service::Agents>(actions::PublicAgents());
    record.Public = true;
    std::ignore = installer.Cache->Update(record);
  } else if (resuming) {
    plan.Add(
        "exchange", "keep", "enrolment",
        fmt::format("the recorded station {} goes on from step {}: no token is sent", record.TunnelID, journal->Step));
  } else {
    plan.Add("exchange", "send", "enrolment (start-install)",
             "the one-time token is redeemed for a station (--dry-run sent nothing)");
    plan.Add("images", "pull", "the images of the station's agents", "the enrolment names the agents and their count");
  }
  actions::DeploymentPlanInputs inputs;
  inputs.Public = isPublic;
  inputs.DNSIP = record.DNSIP;
  inputs.CreatesNetwork = true;
  if (auto planned = actions::PlanDeployment(installer, inputs, plan); !planned)
    return std::unexpected(planned.error());
  if (!isPublic)
    plan.Add("exchange", "send", "end report (end-install)", "the result, and whether the station is activated");
  plan.Add("files", "write", installer.Configuration->General->CacheFolder + "/cache.json",
           "the install's journal, step by step");
  return plan;
}

}  // namespace

Command newInstallCmd(actions::Installer& installer, terminal::UI& ui) {
  auto install = std::shared_ptr<actions::Install>(actions::NewInstall(installer));
  auto opts = std::make_shared<deploy::Options>();
  Command cmd{"install", "install VEK checkpoint", "Long describtion is in progress"};
  cmd.Manual =
      "Installs the checkpoint: refuses when one is installed already, optionally asks for a proxy (--proxy; from "
      "standard input, or from the VEK_PROXY_* variables with --proxy-input env), checks that the service can be "
      "reached, writes the Docker daemon's settings and restarts Docker, creates the checkpoint network (IPv4 only "
      "with --ipv4, in the given subnet with --subnet), enrols the station with the one-time token, pulls the images, "
      "starts the services with docker compose, waits until they run, stay up for the settle window and are healthy "
      "(--settle, --wait-timeout), and reports the result to the service. "
      "With --activate the station is activated without asking. Every step done is recorded in the cache: when an "
      "earlier install of an enrolled station did not finish (a failure or an interrupt after the enrolment), install "
      "continues it with the recorded station, values and subnet, new --set/--values laid over them, and no token "
      "is needed or redeemed again.";
  auto& o = cmd.Options;
  o.push_back({"token", "t", OptionKind::Text, &installer.Token, kTokenHelp});
  o.push_back({"proxy", "p", OptionKind::Bool, &install->ProxyEnabled,
               "enable or disable proxy for access to VEK services (default is disabled)"});
  addProxyOptionsFlags(cmd, install->ProxyInput, install->ProxyURL, install->ProxyUsername, install->ProxyPassword);
  o.push_back({"no-proxy", "", OptionKind::Text, &installer.NoProxy,
               "hosts, addresses and CIDRs the engine reaches without the proxy, comma-separated (beside loopback "
               "and the checkpoint's subnet; default VEK_NO_PROXY)"});
  o.push_back({"activate", "a", OptionKind::Bool, &install->Activate,
               "automatic activation station after successfully installation)"});
  o.push_back({"ipv4", "", OptionKind::Bool, &install->IPV4Only, "create an ipv4 only network)"});
  o.push_back({"subnet", "", OptionKind::Text, &install->Subnet, "use custom subnet)"});
  addValueOptionsFlags(cmd, *opts);
  // The global options are parsed before the tree is built: a public checkpoint needs no token.
  if (!settings().IsPublic()) cmd.Required = {"token"};
  cmd.PreRun = [&installer, &ui] {
    if (auto resolved = ResolveToken(installer.Token, ui, installer.ProcessEnv); !resolved) return resolved;
    // A recorded, unfinished install goes on with its station's token: none is asked for.
    if (settings().IsPublic()) return Result{};
    if (auto journal = installer.Cache->Get().Install; journal && journal->Resumable()) {
      if (!installer.Token.empty() && installer.Token != journal->StationToken)
        base::LogInfo("The given token is not used: the recorded installation goes on with its station");
      installer.Token = journal->StationToken;
    }
    return Result{};
  };
  auto wait = std::make_shared<WaitInput>();
  addWaitOptionsFlags(cmd, *wait);
  auto pulls = std::make_shared<PullInput>();
  addPullOptionsFlags(cmd, *pulls);
  auto summary = std::make_shared<RunSummary>(RunSummary{"", "install"});
  cmd.Run = [install, &ui, opts, wait, pulls, summary](const std::vector<std::string>&) -> Result {
    auto resolved = resolveWait(*wait, install->installer.ProcessEnv);
    if (!resolved) return std::unexpected(resolved.error());
    install->Wait = *resolved;
    auto workers = resolvePull(*pulls);
    if (!workers) return std::unexpected(workers.error());
    install->PullWorkers = *workers;
    return settings().IsPublic() ? runInstallAsPublic(*install, ui, *opts, *summary)
                                 : runInstall(*install, ui, *opts, *summary);
  };
  cmd.Summary = [install, &ui, summary](bool succeeded) { summary->Print(ui, install->installer, succeeded); };
  AddDryRun(cmd, installer, ui, [install, opts, &ui, &installer]() -> std::expected<actions::Plan, base::Error> {
    return planInstall(*install, ui, *opts);
  });
  return cmd;
}

}  // namespace vek::cmd
