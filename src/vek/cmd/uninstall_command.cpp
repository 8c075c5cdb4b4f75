// The driver of `uninstall`.

#include <memory>

#include "vek/actions/uninstall.hpp"
#include "vek/base/logger.hpp"
#include "vek/cmd/prepare.hpp"
#include "vek/cmd/root.hpp"

namespace vek::cmd {
namespace {

Result runUninstall(actions::Uninstall& uninstall, terminal::UI& ui) {
  ui.Output("Stopping application components ...", terminal::WithHeaderStyle());
  ui.Output("");
  uninstall.StopServices();
  ui.Output("All services are exited", terminal::WithSuccessStyle());
  ui.Output("Uninstalling VEK services ...", terminal::WithHeaderStyle());
  if (uninstall.RemoveAll)
    ui.Output(
        "You selected full uninstallation of VEK components and erase all data, please note that this action may take "
        "several minutes. Do not end the installation and wait for all actions completed ...");
  ui.Output("");
  auto [out, err] = ui.OutputWriters();
  if (auto removed = uninstall.Run(out); !removed) {
    base::LogError("{}", removed.error().Text());
    fail(ui, base::Error("Error occurred during uninstall process. Please check the log for more information."));
  }
  ui.Output("All VEK services were removed from host system", terminal::WithSuccessStyle());
  return {};
}

}  // namespace

Command newUninstallCmd(actions::Installer& installer, terminal::UI& ui) {
  auto uninstall = std::shared_ptr<actions::Uninstall>(actions::NewUninstall(installer));
  Command cmd{"uninstall", "uninstall VEK checkpoint", "Long describtion is in progress"};
  cmd.Manual =
      "Stops and removes the checkpoint's containers, the Docker proxy drop-in and the installer's cache and "
      "configuration folders. With --prune also the volumes, the application folder, the images and the network. "
      "With --token the service is told that the station is gone.";
  cmd.Options.push_back({"token", "t", OptionKind::Text, &installer.Token, "One-time authorization token"});
  cmd.Options.push_back(
      {"prune", "", OptionKind::Bool, &uninstall->RemoveAll, "uninstall all components and erase all data"});
  cmd.Run = [uninstall, &ui](const std::vector<std::string>&) { return runUninstall(*uninstall, ui); };
  return cmd;
}

}  // namespace vek::cmd
