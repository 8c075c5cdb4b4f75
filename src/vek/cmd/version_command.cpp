#include <memory>

#include "vek/base/text.hpp"
#include "vek/cmd/root.hpp"

namespace vek::cmd {

Command newVersionCmd(terminal::UI& ui) {
  auto options = std::make_shared<versionOptions>();
  Command cmd;
  cmd.Name = "version";
  cmd.Short = "return version of VEK installer";
  cmd.Manual =
      "Prints the installer's version, the version of the checkpoint it installs, the source revision and the "
      "compiler; with --short only the version. Skips the preparation and the run lock.";
  cmd.Options.push_back({"short", "", OptionKind::Bool, &options->Short, "print the version number"});
  // Wherever it stands on the command line: it asks nothing of the host or the engine.
  cmd.Prepared = false;
  cmd.Run = [&ui, options](const std::vector<std::string>&) { return runVersion(*options, ui, base::Get()); };
  return cmd;
}

Result runVersion(const versionOptions& options, terminal::UI& ui, const base::BuildInfo& info) {
  ui.Output("Installer version", terminal::WithHeaderStyle());
  ui.Output("");
  if (options.Short) {
    if (info.GitCommit.size() > 6)
      ui.Output("Version+gsha: %s+g%s", info.Version, info.GitCommit.substr(0, 7), terminal::WithInfoStyle());
    ui.Output("Version: %s", info.Version, terminal::WithInfoStyle());
    return {};
  }
  // Printed as an argument so a per-cent sign in a value is never read as a placeholder.
  ui.Output("%s",
            "version.BuildInfo{Version:" + base::Quote(info.Version) + ", InstallationVersion:" +
                base::Quote(info.InstallationVersion) + ", GitCommit:" + base::Quote(info.GitCommit) +
                ", ToolchainVersion:" + base::Quote(info.ToolchainVersion) + "}",
            terminal::WithInfoStyle());
  return {};
}

}  // namespace vek::cmd
