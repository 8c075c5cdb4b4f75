// The driver of `export`, which writes an existing installation's values and files elsewhere.

#include <memory>

#include "vek/actions/export.hpp"
#include "vek/base/logger.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/progress.hpp"
#include "vek/cmd/root.hpp"
#include "vek/runtime/checks.hpp"

namespace vek::cmd {
namespace {

// Checks for an installation and merges the values before it prints anything, so a failure in
// either leaves no heading behind. Errors are returned for the caller to show.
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
  // The merged values have to be handed over before Run, which receives only the output stream.
  action.InitExport(*values);
  auto [out, err] = ui.OutputWriters();
  if (auto exported = action.Run(out); !exported) {
    base::LogError("{}", exported.error().Text());
    return std::unexpected(exported.error());
  }
  ui.Output("All files exported ...", terminal::WithSuccessStyle());
  return {};
}

}  // namespace

// The options point into `action` and `opts`, and the driver's closure shares ownership of both,
// so they live as long as the command does. `installer` and `ui` are held by reference and must
// outlive it.
Command newExportCmd(actions::Installer& installer, terminal::UI& ui) {
  auto action = std::shared_ptr<actions::Export>(actions::NewExport(installer));
  auto opts = std::make_shared<deploy::Options>();
  Command cmd{"export", "export VEK checkpoint", "Long describtion is in progress"};
  cmd.Manual =
      "Writes the installation's values, with the given values laid over them, as values.yaml into the output "
      "folder (mode 0600); with VEK_INSTALLER_MODE set, also the rendered .env and docker-compose.yaml.";
  cmd.Options.push_back({"output", "o", OptionKind::Text, &action->OutputFolder, "Set output folder for exported files",
                         false, "/tmp", ValueHint::Folders});
  addValueOptionsFlags(cmd, *opts);
  // The output folder is read when the driver runs, after parsing, so the closure captures the
  // action and not the folder's value at this point.
  cmd.Run = [action, &ui, opts](const std::vector<std::string>&) { return runExport(*action, ui, *opts); };
  return cmd;
}

}  // namespace vek::cmd
