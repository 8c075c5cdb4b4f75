// The drivers of `update`, `start` and `stop`.

#include <memory>

#include "vek/actions/update.hpp"
#include "vek/base/logger.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/root.hpp"

namespace vek::cmd {
namespace {

constexpr const char* kLongText = "Long describtion is in progress";

Result runUpdate(actions::Installer& installer, terminal::UI& ui, const deploy::Options& opts) {
  auto update = actions::NewUpdate(installer);
  state::Cache record = installer.Cache->Get();
  if (record.Proxy) update->OverrideClientTransport(service::NewTransport(record.Proxy, installer.ProcessEnv));
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  update->InitUpdate(*values);
  runtime::PullOptions pull = startDownloads(ui, installer.ProcessEnv);
  if (auto pulled = update->DownloadImages(pull); !pulled) return pulled;
  ui.Output("");
  ui.Output("");
  ui.Output("allImagesDownloaded", terminal::WithSuccessStyle());
  ui.Output("Applying changes", terminal::WithHeaderStyle());
  ui.Output("");
  auto [out, err] = ui.OutputWriters();
  if (auto ran = update->Run(out); !ran) {
    base::LogError("{}", ran.error().Text());
    return std::unexpected(
        base::Error("Instalation failed, can not start containers, please check the log for more information"));
  }
  ui.Output("All components were started", terminal::WithSuccessStyle());
  base::LogDebug("Saving final cache data ...");
  ui.Output("Finishing instalation ...", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("Saving cache data", terminal::WithSuccessStyle());
  update->SaveCache();
  ui.Output("Installation status", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("Installation completed successfully, happy monitoring...", terminal::WithInfoStyle());
  return {};
}

Result runStart(actions::Installer& installer, terminal::UI& ui, const deploy::Options& opts) {
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  ui.Output("Starting application components ...", terminal::WithHeaderStyle());
  ui.Output("");
  auto start = actions::NewStart(installer);
  start->InitUpdate(*values);
  auto [out, err] = ui.OutputWriters();
  if (auto ran = start->Run(*values, out); !ran) return ran;
  ui.Output("Services are started", terminal::WithSuccessStyle());
  return {};
}

Result runStop(actions::Installer& installer, terminal::UI& ui) {
  ui.Output("Stopping application components ...", terminal::WithHeaderStyle());
  ui.Output("");
  if (auto stopped = actions::NewStop(installer)->StopServices(); !stopped) return stopped;
  ui.Output("All services are exited", terminal::WithSuccessStyle());
  return {};
}

}  // namespace

Command newUpdateCmd(actions::Installer& installer, terminal::UI& ui) {
  auto opts = std::make_shared<deploy::Options>();
  Command cmd{"update", "update VEK checkpoint or upgrade agent to certain version", kLongText};
  cmd.Manual =
      "Renders the deployment again from the values saved by the installation with the given values laid over them, "
      "pulls the images and starts the services with docker compose. The new values are saved once the services run.";
  addValueOptionsFlags(cmd, *opts);
  cmd.Run = [&installer, &ui, opts](const std::vector<std::string>&) { return runUpdate(installer, ui, *opts); };
  cmd.Commands.push_back(newUpdateKerberosCmd(installer, ui));
  return cmd;
}

Command newStartCmd(actions::Installer& installer, terminal::UI& ui) {
  // No option fills it: start merges to an empty set of values.
  auto opts = std::make_shared<deploy::Options>();
  Command cmd{"start", "start VEK checkpoint", kLongText};
  cmd.Manual =
      "Renders the deployment from the saved values and starts the services with docker compose, "
      "without pulling images.";
  cmd.Run = [&installer, &ui, opts](const std::vector<std::string>&) { return runStart(installer, ui, *opts); };
  return cmd;
}

Command newStopCmd(actions::Installer& installer, terminal::UI& ui) {
  Command cmd{"stop", "stop VEK checkpoint", kLongText};
  cmd.Manual = "Stops and removes the checkpoint's containers; volumes, images and saved values stay.";
  cmd.Run = [&installer, &ui](const std::vector<std::string>&) { return runStop(installer, ui); };
  return cmd;
}

}  // namespace vek::cmd
