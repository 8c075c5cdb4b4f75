// The driver of `proxy`: sets, changes or clears the proxy of an installed checkpoint, keeping
// the cache, the engine's drop-in and the running services in step.

#include <filesystem>
#include <memory>

#include "vek/actions/proxy_change.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/prepare.hpp"
#include "vek/cmd/root.hpp"
#include "vek/runtime/daemon.hpp"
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

// The stored values tree keeps the proxy it was rendered with; a cleared proxy goes from there
// too, or the next start or update would bring it (and its password) back.
void blankStoredProxy(state::Cache& record) {
  auto values = record.GetValues();
  if (!values || !values->is_object()) return;
  auto global = values->find("global");
  if (global == values->end() || !global->is_object()) return;
  auto proxy = global->find("proxy");
  if (proxy == global->end() || !proxy->is_object()) return;
  auto blanked = std::make_shared<deploy::Values>(*values);
  for (const char* key : {"host", "port", "user", "password"}) (*blanked)["global"]["proxy"][key] = "";
  record.SetValues(blanked);
}

Result runProxy(actions::Proxy& action, terminal::UI& ui) {
  actions::Installer& installer = action.installer;
  const std::string& dropIn = installer.Configuration->General->DockerProxyPath;
  auto [out, err] = ui.OutputWriters();
  state::Cache record = installer.Cache->Get();
  if (action.ClearProxy) {
    runtime::RemoveProxyFile(dropIn);
    record.AddProxy(nullptr);
    blankStoredProxy(record);
    std::ignore = installer.Cache->Update(record);
  } else {
    auto proxy = service::ProceedProxyInput(action.ProxyInput, action.ProxyURL, action.ProxyUsername,
                                            action.ProxyPassword, ui, installer.ProcessEnv);
    if (!proxy) {
      base::LogError("Proxy input cannot be processed properly, error occurred: {}", proxy.error().Text());
      return std::unexpected(
          base::NewInstallerError("Installer failed with error", "actionError", proxy.error().Text()));
    }
    auto shared = std::make_shared<service::Proxy>(std::move(*proxy));
    record.AddProxy(shared);
    std::ignore = installer.Cache->Update(record);
    std::string url = shared->GetURL();
    std::string folder = std::filesystem::path(dropIn).parent_path().string();
    if (std::filesystem::is_directory(folder)) {
      if (service::GetHTTPProxy(dropIn) != url)
        if (auto written = runtime::WriteProxyConfToFile(dropIn, url); !written) {
          out << dump(written.error());
          out.flush();
        }
    } else if (auto written = runtime::WriteProxyConfToFile(dropIn, url); !written) {
      out << base::Quote(written.error().Text());
      out.flush();
    }
  }
  ui.Output("Loading proxy configuration to docker", terminal::WithSuccessStyle());
  std::ignore = action.RestartDockerDeamon();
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
