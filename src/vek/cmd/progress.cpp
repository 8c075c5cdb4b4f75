#include "vek/cmd/progress.hpp"

#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"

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

Result saveCache(terminal::UI& ui, const std::function<std::expected<void, base::Error>()>& save) {
  base::LogDebug("Saving final cache data ...");
  ui.Output("Finishing instalation ...", terminal::WithHeaderStyle());
  ui.Output("");
  if (auto saved = save(); !saved) {
    base::LogError("{}", saved.error().Text());
    return std::unexpected(base::Error(fmt::format(
        "Saving cache data failed: {}. The components run, but a later start or update would use the default "
        "values; make the file writable and run update with the same options",
        saved.error().Text())));
  }
  ui.Output("Saving cache data", terminal::WithSuccessStyle());
  return {};
}

void notRunning(terminal::UI& ui, actions::Installer& installer, const std::vector<runtime::ContainerState>& services) {
  constexpr int kLogLines = 30;
  auto secrets = installer.KnownSecrets();
  for (const auto& service : services) {
    ui.Output(fmt::format("{}: {}, exit code {}, restarted {} times", service.Name, service.State, service.ExitCode,
                          service.RestartCount),
              terminal::WithErrorStyle());
    base::LogError("service {} is {} (exit code {}, {} restarts)", service.Name, service.State, service.ExitCode,
                   service.RestartCount);
    auto logs = installer.Client->Logs(std::nullopt, service.Id, kLogLines);
    if (!logs) {
      base::LogError("the log of {} cannot be read: {}", service.Name, logs.error().Text());
      continue;
    }
    base::LogError("the last lines of {}:\n{}", service.Name, base::MaskEach(*logs, secrets));
  }
}

void completed(terminal::UI& ui) {
  ui.Output("Installation status", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("Installation completed successfully, happy monitoring...", terminal::WithInfoStyle());
}

}  // namespace vek::cmd
