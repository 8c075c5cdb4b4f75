#include "vek/cmd/progress.hpp"

#include <sstream>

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

void notRunning(terminal::UI& ui, actions::Installer& installer, const std::vector<actions::NotReady>& services) {
  constexpr int kLogLines = 30;
  constexpr std::size_t kShownLines = 5;
  auto secrets = installer.KnownSecrets();
  for (const auto& [service, why] : services) {
    ui.Output("serviceNotReady", service.Name, service.State, service.ExitCode, service.RestartCount,
              why.empty() ? std::string() : " (" + why + ")", terminal::WithErrorStyle());
    base::LogError("service {} is {} (exit code {}, {} restarts{})", service.Name, service.State, service.ExitCode,
                   service.RestartCount, why.empty() ? "" : ", " + why);
    auto logs = installer.Client->Logs(std::nullopt, service.Id, kLogLines);
    if (!logs) {
      base::LogError("the log of {} cannot be read: {}", service.Name, logs.error().Text());
      continue;
    }
    std::string masked = base::MaskEach(*logs, secrets);
    base::LogError("the last lines of {}:\n{}", service.Name, masked);
    std::vector<std::string> lines;
    std::stringstream text(masked);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::size_t from = lines.size() > kShownLines ? lines.size() - kShownLines : 0;
    for (std::size_t i = from; i < lines.size(); ++i) ui.Output("    %s", lines[i]);
  }
}

std::function<void(const runtime::ContainerState&)> waitingForServices(terminal::UI& ui,
                                                                       const actions::WaitOptions& wait) {
  return [&ui, wait, headed = false](const runtime::ContainerState& s) mutable {
    if (!headed && wait.Limit.count() > 0)
      ui.Output("waitingForServices", static_cast<int>(wait.Limit.count()), static_cast<int>(wait.Settle.count()));
    headed = true;
    ui.Output("serviceChanged", s.Name, s.State, s.Health.empty() ? std::string() : ", " + s.Health, s.RestartCount);
  };
}

Result waitForServices(terminal::UI& ui, actions::Installer& installer, const actions::WaitOptions& wait,
                       const std::string& next) {
  auto down = actions::WaitForServices(installer, wait, waitingForServices(ui, wait));
  if (!down) {
    base::LogError("{}", down.error().Text());
    return std::unexpected(base::Error::Wrap("the services cannot be verified", down.error()));
  }
  if (down->empty()) return {};
  ui.Output("Some services are not running properly.", terminal::WithErrorStyle());
  notRunning(ui, installer, *down);
  return std::unexpected(base::Error(
      fmt::format("{} of the checkpoint's services did not start; their last log lines are above and in the log. {}",
                  down->size(), next)));
}

void completed(terminal::UI& ui) {
  ui.Output("Installation status", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("Installation completed successfully, happy monitoring...", terminal::WithInfoStyle());
}

}  // namespace vek::cmd
