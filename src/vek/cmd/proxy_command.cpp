// The driver of `proxy`: sets, changes or clears the proxy of an installed checkpoint, keeping
// the cache, the engine's drop-in and the running services in step.

#include <memory>

#include "vek/actions/proxy_change.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/dry_run.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/prepare.hpp"
#include "vek/cmd/progress.hpp"
#include "vek/cmd/proxy_input.hpp"
#include "vek/cmd/root.hpp"
#include "vek/service/proxy.hpp"

namespace vek::cmd {
namespace {

// Runs the change in a fixed order: prepare, save, bring the engine in step, then restart the
// services. Each failure returns a text telling how far the change got, so moving a step means
// rewording those texts too.
Result runProxy(actions::Proxy& action, terminal::UI& ui, const WaitInput& waitInput) {
  actions::Installer& installer = action.installer;
  // The durations are read first, so a mistyped one ends the run before the operator is prompted
  // or anything is saved.
  auto wait = resolveWait(waitInput, installer.ProcessEnv);
  if (!wait) return std::unexpected(wait.error());
  auto [out, err] = ui.OutputWriters();
  // A null proxy is how a clear is asked for: with --rm no input is read or prompted for, and
  // Prepare receives the null pointer.
  std::shared_ptr<service::Proxy> proxy;
  if (!action.ClearProxy) {
    auto input = ProceedProxyInput(action.ProxyInput, action.ProxyURL, action.ProxyUsername, action.ProxyPassword, ui,
                                   installer.ProcessEnv);
    if (!input) {
      base::LogError("Proxy input cannot be processed properly, error occurred: {}", input.error().Text());
      return std::unexpected(
          base::NewInstallerError("Installer failed with error", "actionError", input.error().Text()));
    }
    proxy = std::make_shared<service::Proxy>(std::move(*input));
  }
  if (auto prepared = action.Prepare(proxy); !prepared) {
    base::LogError("{}", prepared.error().Text());
    return std::unexpected(base::Error(
        fmt::format("{}. Nothing was changed; the checkpoint runs with its former proxy", prepared.error().Text())));
  }
  // From here on the change is stored. A failure before this point returns without touching the
  // engine or the services.
  if (auto applied = action.Save(); !applied) {
    base::LogError("{}", applied.error().Text());
    return std::unexpected(base::Error(
        fmt::format("{}. Nothing was restarted; the checkpoint runs with its former proxy", applied.error().Text())));
  }
  // The engine follows the saved settings, so this comes after Save. If it fails, the saved proxy
  // is not taken back, and the error tells the operator to run the command again.
  if (auto restarted = actions::ApplyEngineChanges(installer); !restarted) {
    base::LogError("{}", restarted.error().Text());
    return std::unexpected(base::Error(
        fmt::format("{}. The new proxy is saved, but the engine does not use it yet; run proxy again once the "
                    "service manager works",
                    restarted.error().Text())));
  }
  ui.Output("Loading proxy configuration to docker", terminal::WithSuccessStyle());
  // Wait and Watcher have to be set before Run, which takes only the output writer. The watcher
  // refers to ui and is used within this call.
  action.Wait = *wait;
  action.Watcher = waitingForServices(ui, *wait);
  actions::Applied applied = action.Run(out);
  // No service can be named here, so the cause goes to the log and the screen shows a short text.
  // fail throws base::Exit with status 1 and does not return, so the next test sees only failures
  // that list services.
  if (applied.Failed && applied.NotRunning.empty()) {
    base::LogError("Can not promote proxy configuration to the components, error: {}", applied.Failed->Text());
    fail(ui, base::Error("Operation failed"));
  }
  if (applied.Failed)
    return notRedeployed(ui, installer, applied,
                         "The new proxy is in force; once the cause is mended, run start to start them again");
  ui.Output("All components were started", terminal::WithSuccessStyle());
  return {};
}

}  // namespace

// Both closures share one action, and the options write straight into its fields. What the parser
// stores there is therefore what the real run and the dry run read.
Command newProxyCmd(actions::Installer& installer, terminal::UI& ui) {
  auto action = std::shared_ptr<actions::Proxy>(actions::NewProxy(installer));
  Command cmd{"proxy", "set-up or change proxy settings", "Long describtion is in progress"};
  cmd.Manual =
      "Sets, changes or, with --rm, clears the proxy of an installed checkpoint: saves it in the cache, writes the "
      "Docker daemon's drop-in, restarts Docker and restarts the checkpoint's services with the new settings, then "
      "waits until they run and stay up (--settle, --wait-timeout).";
  addProxyOptionsFlags(cmd, action->ProxyInput, action->ProxyURL, action->ProxyUsername, action->ProxyPassword);
  cmd.Options.push_back({"rm", "", OptionKind::Bool, &action->ClearProxy, "Clear proxy configuration"});
  // This option is bound to the installer, not to the action, so the installer must outlive the
  // command.
  cmd.Options.push_back({"no-proxy", "", OptionKind::Text, &installer.NoProxy,
                         "hosts, addresses and CIDRs the engine reaches without the proxy, comma-separated (beside "
                         "loopback and the checkpoint's subnet; default VEK_NO_PROXY)"});
  // Kept on the heap because the options point into it after this function returns; the Run
  // closure holds a share that keeps it alive.
  auto wait = std::make_shared<WaitInput>();
  addWaitOptionsFlags(cmd, *wait);
  cmd.Run = [action, &ui, wait](const std::vector<std::string>&) { return runProxy(*action, ui, *wait); };
  // The dry run takes the same input and Prepare steps as runProxy, prompts included, but then
  // returns a plan where the real run goes on to Save. Its errors are passed on unchanged, without
  // the texts about how far the change got. A step added to Prepare therefore also runs here.
  AddDryRun(cmd, installer, ui, [action, &ui, &installer]() -> std::expected<actions::Plan, base::Error> {
    std::shared_ptr<service::Proxy> proxy;
    if (!action->ClearProxy) {
      auto input = ProceedProxyInput(action->ProxyInput, action->ProxyURL, action->ProxyUsername, action->ProxyPassword,
                                     ui, installer.ProcessEnv);
      if (!input) return std::unexpected(input.error());
      proxy = std::make_shared<service::Proxy>(std::move(*input));
    }
    if (auto prepared = action->Prepare(proxy); !prepared) return std::unexpected(prepared.error());
    return action->MakePlan();
  });
  return cmd;
}

}  // namespace vek::cmd
