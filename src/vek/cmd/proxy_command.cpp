// The driver of `proxy`: sets, changes or clears the proxy of an installed checkpoint, keeping
// the cache, the engine's drop-in and the running services in step.

#include <memory>

#include "vek/actions/proxy_change.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/prepare.hpp"
#include "vek/cmd/proxy_input.hpp"
#include "vek/cmd/root.hpp"
#include "vek/service/proxy.hpp"

namespace vek::cmd {
namespace {

// A one-line dump of an error value: its kind and fields.
std::string dump(const base::Error& e) {
  if (const auto* c = e.As<base::ComandError>())
    return fmt::format("&ComandError{{ErrStatus:{{Status:{} Message:{} Reason:{}}}}}", c->ErrStatus.Status,
                       c->ErrStatus.Message, c->ErrStatus.Reason);
  return fmt::format("&errorString{{s:{}}}", base::Quote(e.Text()));
}

Result runProxy(actions::Proxy& action, terminal::UI& ui) {
  actions::Installer& installer = action.installer;
  auto [out, err] = ui.OutputWriters();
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
  auto applied = actions::ApplyProxy(installer, proxy);
  bool dropInFailed = !applied && applied.error().Step == actions::ProxyStep::DropIn;
  if (dropInFailed) {
    out << dump(applied.error().Error);
    out.flush();
  }
  ui.Output("Loading proxy configuration to docker", terminal::WithSuccessStyle());
  if (dropInFailed) std::ignore = actions::RestartEngine(installer);
  if (auto ran = action.Run(out); !ran) {
    base::LogError("Can not promote proxy configuration to the components, error: {}", ran.error().Text());
    fail(ui, base::Error("Operation failed"));
  }
  ui.Output("All components were started", terminal::WithSuccessStyle());
  return {};
}

}  // namespace

Command newProxyCmd(actions::Installer& installer, terminal::UI& ui) {
  auto action = std::shared_ptr<actions::Proxy>(actions::NewProxy(installer));
  Command cmd{"proxy", "set-up or change proxy settings", "Long describtion is in progress"};
  cmd.Manual =
      "Sets, changes or, with --rm, clears the proxy of an installed checkpoint: saves it in the cache, writes the "
      "Docker daemon's drop-in, restarts Docker and restarts the checkpoint's services with the new settings.";
  addProxyOptionsFlags(cmd, action->ProxyInput, action->ProxyURL, action->ProxyUsername, action->ProxyPassword);
  cmd.Options.push_back({"rm", "", OptionKind::Bool, &action->ClearProxy, "Clear proxy configuration"});
  cmd.Run = [action, &ui](const std::vector<std::string>&) { return runProxy(*action, ui); };
  return cmd;
}

}  // namespace vek::cmd
