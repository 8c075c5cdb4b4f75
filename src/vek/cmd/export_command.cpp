// The drivers of `export` and `update kerberos`, which work on an existing installation.

#include <memory>

#include "vek/actions/export.hpp"
#include "vek/actions/kerberos.hpp"
#include "vek/base/logger.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/root.hpp"
#include "vek/runtime/checks.hpp"

namespace vek::cmd {
namespace {

constexpr const char* kNoInstallation = "can not find current instalation, please install first ...";

Result runExport(actions::Export& action, terminal::UI& ui, const deploy::Options& opts) {
  actions::Installer& installer = action.installer;
  if (!runtime::CheckCurrentInstalation(*installer.Configuration)) {
    base::LogError("Can not find cache folder: {}", installer.Configuration->General->CacheFolder);
    return std::unexpected(base::Error(kNoInstallation));
  }
  auto values = opts.MergeValues();
  if (!values) return std::unexpected(values.error());
  ui.Output("Exporting compose files", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("Export target is: %s", action.OutputFolder, terminal::WithInfoStyle());
  ui.Output("");
  action.InitExport(*values);
  auto [out, err] = ui.OutputWriters();
  if (auto exported = action.Run(out); !exported) {
    base::LogError("{}", exported.error().Text());
    return std::unexpected(exported.error());
  }
  ui.Output("All files exported ...", terminal::WithSuccessStyle());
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

}  // namespace

Command newExportCmd(actions::Installer& installer, terminal::UI& ui) {
  auto action = std::shared_ptr<actions::Export>(actions::NewExport(installer));
  auto opts = std::make_shared<deploy::Options>();
  Command cmd{"export", "export VEK checkpoint", "Long describtion is in progress"};
  cmd.Manual =
      "Writes the installation's values, with the given values laid over them, as values.yaml into the output "
      "folder (mode 0600); with VEK_INSTALLER_MODE set, also the rendered .env and docker-compose.yaml.";
  cmd.Options.push_back(
      {"output", "o", OptionKind::Text, &action->OutputFolder, "Set output folder for exported files", false, "/tmp"});
  addValueOptionsFlags(cmd, *opts);
  cmd.Run = [action, &ui, opts](const std::vector<std::string>&) { return runExport(*action, ui, *opts); };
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
