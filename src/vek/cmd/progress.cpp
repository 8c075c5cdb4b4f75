#include "vek/cmd/progress.hpp"

namespace vek::cmd {

runtime::PullOptions startDownloads(terminal::UI& ui, const base::Env& env) {
  ui.Output("Downloading docker images to your local environment", terminal::WithHeaderStyle());
  ui.Output(
      "Please note that this action may take several minutes. Do not end the installation and wait for all images "
      "to download ...");
  ui.Output("");
  auto [out, err] = ui.OutputWriters();
  return runtime::PullOptions{runtime::RegistryCredentials::FromEnv(env), &out, ui.Colored(), ui.OutputIsTerminal()};
}

void imagesDownloaded(terminal::UI& ui) {
  ui.Output("");
  ui.Output("");
  ui.Output("allImagesDownloaded", terminal::WithSuccessStyle());
}

void componentsStarted(terminal::UI& ui) { ui.Output("All components were started", terminal::WithSuccessStyle()); }

void cacheSaved(terminal::UI& ui) {
  ui.Output("Finishing instalation ...", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("Saving cache data", terminal::WithSuccessStyle());
}

void completed(terminal::UI& ui) {
  ui.Output("Installation status", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("Installation completed successfully, happy monitoring...", terminal::WithInfoStyle());
}

}  // namespace vek::cmd
