// The driver of `install`: the regular path enrols a station with a one-time token; the public
// path installs without enrolment, proxy, probes, version check or activation.

#include <memory>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/install.hpp"
#include "vek/actions/mirror_source.hpp"
#include "vek/actions/proxy_change.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/dry_run.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/host_checks.hpp"
#include "vek/cmd/mirror_options.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/progress.hpp"
#include "vek/cmd/proxy_input.hpp"
#include "vek/cmd/root.hpp"
#include "vek/cmd/summary.hpp"
#include "vek/cmd/token_input.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/service/proxy.hpp"
#include "vek/terminal/answers.hpp"

namespace vek::cmd {
namespace {

constexpr const char* kContinuing = "continuingInstallation";
constexpr const char* kHowToContinue = "installationRecorded";

// The operator's proxy from the chosen input, with the error they should read.
std::expected<service::Proxy, base::Error> askProxy(actions::Install& install, terminal::UI& ui) {
  ui.Output("");
  ui.Output("For further continued sanity check please configure your proxy:", terminal::WithInfoStyle());
  ui.Output("");
  // The same call, with the same fields, is made by planInstall; only this path prints the heading
  // and rewords the errors for the operator.
  auto proxy = ProceedProxyInput(install.ProxyInput, install.ProxyURL, install.ProxyUsername, install.ProxyPassword, ui,
                                 install.installer.ProcessEnv);
  if (proxy) return proxy;
  base::LogError("{}", proxy.error().Text());
  // The reason carried by the error picks the message. The two cases about environment variables
  // get a text of their own that says what to do, and any other reason is wrapped with the
  // original error text. The original is in the log either way.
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

// What the operator sees of an install as it goes.
actions::InstallProgress narrate(actions::Install& install, terminal::UI& ui) {
  // The callbacks hold references to install and ui, not copies, so both must outlive the returned
  // object. They also read fields such as Wait and PullWorkers only when called, which is why Run
  // fills those before it calls runInstall.
  actions::InstallProgress p;
  p.Continuing = [&ui](const std::string& tunnel, const std::string& step) {
    // The tunnel ID is the service's text: a value of the line, never part of its format.
    ui.Output(kContinuing, tunnel, step, terminal::WithInfoStyle());
    ui.Output("");
  };
  p.AskProxy = [&install, &ui] { return askProxy(install, ui); };
  p.ProxyLoaded = [&ui] { ui.Output("Loading proxy configuration to docker", terminal::WithSuccessStyle()); };
  p.Probed = [&ui] {
    ui.Output("apiTestConnection", terminal::WithSuccessStyle());
    ui.Output("registryTestConnection", terminal::WithSuccessStyle());
    ui.Output("schedulerEndPointConnection", terminal::WithSuccessStyle());
  };
  // The last argument limits the list to warnings and failures, so checks that passed are not
  // printed during an install.
  p.HostChecked = [&ui](const std::vector<actions::CheckResult>& checks) { PrintHostChecks(ui, checks, true); };
  p.CheckInstallerVersion = [&ui](const std::string& latest) {
    return runtime::VerifyInstallationVersion(latest, ui, base::GetVersion());
  };
  p.Notice = [&ui](const std::string& notice) { ui.Output(notice, terminal::WithInfoStyle()); };
  p.Pulling = [&install, &ui] { return startDownloads(ui, install.installer.ProcessEnv, install.PullWorkers); };
  p.Pulled = [&ui] { imagesDownloaded(ui); };
  p.BundleLoaded = [&ui](const actions::OfflineBundle& bundle) { bundleLoaded(ui, bundle); };
  // The return type is spelled out because a lambda would otherwise deduce a plain std::ostream,
  // which cannot be copied. The heading is printed before the stream is handed over, so what is
  // written to the stream comes below it.
  p.Starting = [&ui]() -> std::ostream& {
    ui.Output("Starting application components ...", terminal::WithHeaderStyle());
    ui.Output("");
    return std::get<0>(ui.OutputWriters());
  };
  p.Started = [&ui] { componentsStarted(ui); };
  p.Saving = [&ui](const std::function<std::expected<void, base::Error>()>& save) { return saveCache(ui, save); };
  p.Verifying = [&install, &ui] {
    ui.Output("Verify installation ...", terminal::WithHeaderStyle());
    ui.Output("");
    return waitingForServices(ui, install.Wait);
  };
  // The list of services that are down is used only when ready is false; the success branch
  // returns before it.
  p.Verified = [&install, &ui](bool ready, const std::vector<actions::NotReady>& down) {
    if (ready) {
      ui.Output("Verify instalation completed! All services are running properly ...", terminal::WithSuccessStyle());
      return;
    }
    ui.Output("Some services are not running properly.", terminal::WithErrorStyle());
    notRunning(ui, install.installer, down);
  };
  p.AskActivation = [&install, &ui] {
    ui.Output("Checkpoint activation", terminal::WithHeaderStyle());
    ui.Output("");
    auto answer = ui.Input({"doYouActivate", "info", false});
    // Whether the reply means yes is judged in the installer's language. A failed read falls
    // through to the warnings below and counts as a no, not as an error of the install.
    if (answer) return terminal::AnswersYes(*answer, install.installer.Lang);
    // No answer is no consent, and said so: an unattended run names its choice with --activate.
    base::LogWarning("The activation question had no answer ({}): the station is not activated", answer.error().Text());
    ui.Output("");  // the question's line ends here
    ui.Output(
        "The activation question had no answer (%s): the station is installed but not activated. An "
        "unattended install activates it with --activate",
        answer.error().Text(), terminal::WithWarningStyle());
    return false;
  };
  return p;
}

// The operator's values, pinned to the mirror with --mirror.
std::expected<deploy::Values, base::Error> installValues(actions::Install& install, const deploy::Options& opts,
                                                         const MirrorInput& mirror, actions::Plan* plan) {
  // The operator's values are merged first because the mirror is applied to the merged result; an
  // error in the merge ends here, before the mirror is looked at. The plan pointer is null for a
  // real run, while planInstall passes an empty plan to collect the steps.
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  return applyMirror(install.installer, mirror, *values, *values, plan);
}

// Applies the install and translates its outcome for the operator. On failure it leaves in summary
// what to do next, which the command's Summary hook prints after this function has returned, so
// the same object must reach both.
Result runInstall(actions::Install& install, terminal::UI& ui, const deploy::Options& opts, const MirrorInput& mirror,
                  RunSummary& summary) {
  auto values = installValues(install, opts, mirror, nullptr);
  if (!values) {
    base::LogError("{}", values.error().Text());
    return std::unexpected(values.error());
  }
  auto progress = narrate(install, ui);
  auto done = install.Apply(*values, progress);
  if (done) {
    // The mirror is recorded only after Apply has succeeded. Failing to record it is logged as a
    // warning and does not turn a finished install into a failed one.
    if (!mirror.To.empty())
      if (auto kept = actions::RecordMirror(install.installer, mirror.To); !kept)
        base::LogWarning("The mirror cannot be kept in the cache: {}", kept.error().Text());
    completed(ui);
    return {};
  }
  // Each outcome of a failed install becomes the advice in the summary: Nothing empties it,
  // RunAgain and Continue set only Next. Update also changes Command, because the next step is
  // then a different command from the one that just ran.
  switch (done.error().Next) {
    case actions::InstallNext::Nothing: summary.Next.clear(); break;
    case actions::InstallNext::RunAgain: summary.Next = kNextRunAgain; break;
    case actions::InstallNext::Continue: summary.Next = kNextContinue; break;
    case actions::InstallNext::Update:
      summary.Next = kNextRun;
      summary.Command = "update";
      break;
  }
  // Independent of the advice chosen above. The hint appears before the error text, since Main
  // prints the returned error only after Run has ended.
  if (done.error().Recorded) ui.Output(kHowToContinue, terminal::WithWarningStyle());
  return std::unexpected(done.error().Error);
}

// What install would do, against the host as it is; nothing is sent to the service.
std::expected<actions::Plan, base::Error> planInstall(actions::Install& install, terminal::UI& ui,
                                                      const deploy::Options& opts, const MirrorInput& mirror) {
  // A plan has no progress callbacks to ask for the proxy, so it is asked for here and stored in
  // AskedProxy before MakePlan is called. An input error is returned as it is, without the wording
  // of askProxy.
  if (install.IsProxyEnabled()) {
    auto input = ProceedProxyInput(install.ProxyInput, install.ProxyURL, install.ProxyUsername, install.ProxyPassword,
                                   ui, install.installer.ProcessEnv);
    if (!input) return std::unexpected(input.error());
    install.AskedProxy = std::make_shared<service::Proxy>(std::move(*input));
  }
  // The mirror steps are collected separately because the values must be complete before MakePlan
  // can produce the actual plan.
  actions::Plan pins;
  auto values = installValues(install, opts, mirror, &pins);
  if (!values) return std::unexpected(values.error());
  auto plan = install.MakePlan(*values);
  // The mirror steps go in front: 2 of them and 5 from MakePlan give 7, with the mirror's first.
  // Only Steps is taken from pins. If MakePlan failed, its error is returned and the collected
  // steps are dropped.
  if (plan) plan->Steps.insert(plan->Steps.begin(), pins.Steps.begin(), pins.Steps.end());
  return plan;
}

}  // namespace

// Builds the command around objects held by shared pointers. The options write through plain
// pointers into them, and the closures in Run, Summary and the planner keep them alive for as long
// as the command exists. The installer and ui are held by reference and must outlive it.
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
  // Refers to the vector itself, not to an element, so it stays valid while the helpers below add
  // further options to the same command.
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
  addBundleOptionFlag(cmd, install->BundleFolder, installer.TrustedKeyFiles, installer.AllowOlderBundle);
  auto mirror = std::make_shared<MirrorInput>();
  addMirrorOptionFlags(cmd, *mirror, install->BundleFolder);
  addValueOptionsFlags(cmd, *opts);
  // The global options are parsed before the tree is built: a public checkpoint needs no token.
  if (!settings().IsPublic()) cmd.Required = {"token"};
  // A recorded, unfinished install goes on with its station's token: no one-time token is needed.
  cmd.RequiredWaived = [&installer] {
    // Without a cache or a journal there is nothing to continue, and the token stays required.
    // With a journal that can be resumed, install may be started without --token.
    auto journal = installer.Cache ? installer.Cache->Get().Install : nullptr;
    return journal && journal->Resumable();
  };
  cmd.PreRun = [&installer, &ui] {
    // The token is resolved before anything else, for a public checkpoint too, and a failure here
    // ends the command before Run.
    if (auto resolved = ResolveToken(installer.Token, ui, installer.ProcessEnv); !resolved) return resolved;
    // A recorded, unfinished install goes on with its station's token, which stays in the journal.
    if (settings().IsPublic()) return Result{};
    // This only writes a log line and leaves installer.Token unchanged. It stays silent when no
    // token was given or when the given one equals the recorded station's token.
    if (auto journal = installer.Cache->Get().Install;
        journal && journal->Resumable() && !installer.Token.empty() && installer.Token != journal->StationToken)
      base::LogInfo("The given token is not used: the recorded installation goes on with its station");
    return Result{};
  };
  auto wait = std::make_shared<WaitInput>();
  addWaitOptionsFlags(cmd, *wait);
  auto pulls = std::make_shared<PullInput>();
  addPullOptionsFlags(cmd, *pulls);
  // Shared by Run, which fills in the next step after a failure, and by Summary, which prints it
  // once Run is over.
  auto summary = std::make_shared<RunSummary>(RunSummary{"", "install"});
  // The wait and pull options are resolved here, not while the command is built, because they hold
  // the parsed values only by now. A value that cannot be resolved ends the run before runInstall
  // starts. A dry run does not pass through here, so Wait and PullWorkers are not set for a plan.
  cmd.Run = [install, &ui, opts, wait, pulls, mirror, summary](const std::vector<std::string>&) -> Result {
    auto resolved = resolveWait(*wait, install->installer.ProcessEnv);
    if (!resolved) return std::unexpected(resolved.error());
    install->Wait = *resolved;
    auto workers = resolvePull(*pulls);
    if (!workers) return std::unexpected(workers.error());
    install->PullWorkers = *workers;
    return runInstall(*install, ui, *opts, *mirror, *summary);
  };
  cmd.Summary = [install, &ui, summary](bool succeeded) { summary->Print(ui, install->installer, succeeded); };
  // Has to follow the assignments of Run and Summary: AddDryRun copies the hooks it finds, and a
  // hook assigned later would replace its wrapper and ignore --dry-run.
  AddDryRun(cmd, installer, ui, [install, opts, mirror, &ui]() -> std::expected<actions::Plan, base::Error> {
    return planInstall(*install, ui, *opts, *mirror);
  });
  // The plan sends no token, so it needs none.
  cmd.RequiredWaived = [looksOnly = cmd.LooksOnly, resuming = cmd.RequiredWaived] { return looksOnly() || resuming(); };
  return cmd;
}

}  // namespace vek::cmd
