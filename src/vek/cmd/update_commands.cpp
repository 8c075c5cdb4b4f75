// The drivers of `update`, `update kerberos`, `start` and `stop`.

#include <memory>

#include "vek/actions/kerberos.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/logger.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/progress.hpp"
#include "vek/cmd/root.hpp"
#include "vek/runtime/checks.hpp"

namespace vek::cmd {
namespace {

constexpr const char* kLongText = "Long describtion is in progress";

Result runUpdate(actions::Installer& installer, terminal::UI& ui, const deploy::Options& opts) {
  auto update = actions::NewUpdate(installer);
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  update->InitUpdate(*values);
  runtime::PullOptions pull = startDownloads(ui, installer.ProcessEnv);
  if (auto pulled = update->DownloadImages(pull); !pulled) return pulled;
  imagesDownloaded(ui);
  ui.Output("Applying changes", terminal::WithHeaderStyle());
  ui.Output("");
  auto [out, err] = ui.OutputWriters();
  if (auto ran = update->Run(out); !ran) {
    base::LogError("{}", ran.error().Text());
    return std::unexpected(base::Error(kStartFailed));
  }
  componentsStarted(ui);
  if (auto saved = saveCache(ui, [&] { return update->SaveCache(); }); !saved) return saved;
  completed(ui);
  return {};
}

Result runUpdateKerberos(actions::UpdateKerberos& action, terminal::UI& ui, const deploy::Options& opts) {
  if (!runtime::CheckCurrentInstalation(*action.installer.Configuration))
    return std::unexpected(base::Error(kNoInstallation));
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  action.InitUpdate(*values);
  auto [out, err] = ui.OutputWriters();
  if (auto updated = action.Run(out); !updated) {
    base::LogError("{}", updated.error().Text());
    return std::unexpected(base::Error("Kerberos update failed, please check the log for more information"));
  }
  ui.Output("Update was sucessfull and service was restarted", terminal::WithSuccessStyle());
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

Command newUpdateKerberosCmd(actions::Installer& installer, terminal::UI& ui) {
  auto action = std::shared_ptr<actions::UpdateKerberos>(actions::NewUpdateKerberos(installer));
  auto opts = std::make_shared<deploy::Options>();  // no option fills it
  Command cmd{"kerberos", "update kerberos file", "update kerberos file for webdriver agent"};
  cmd.Manual =
      "Gives the browser (webdriver) agent the Kerberos configuration file named by --file and restarts the agents "
      "that use it.";
  cmd.Options.push_back({"file", "f", OptionKind::Text, &action->File, "specify path to krb5 conf file"});
  // The global options are parsed before the tree is built.
  if (!settings().IsPublic()) cmd.Required = {"file"};
  cmd.Run = [action, &ui, opts](const std::vector<std::string>&) { return runUpdateKerberos(*action, ui, *opts); };
  return cmd;
}

}  // namespace vek::cmd
