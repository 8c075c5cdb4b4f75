#pragma once
// The root command and the sub-commands attached to it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vek/actions/host_check.hpp"
#include "vek/actions/installer.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/env.hpp"
#include "vek/cmd/command.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

inline constexpr const char* kProgram = "vek-installer";
inline constexpr const char* kGlobalUsage = "The VEK on-premise installer\n";
inline constexpr const char* kNotRoot =
    "the installer was not run under root user, please re-run installer again with sudo command";

struct RootCommand {
  std::shared_ptr<cmd::Command> Root;
  std::optional<base::Error> Error;  // the root-user refusal
};

// Builds the tree, parses the global options into settings() at once (ignoring anything
// else), copies Lang into the installer context and makes the root-user test.
RootCommand rootCmd(actions::Installer& installer, terminal::UI& ui, const std::vector<std::string>& arguments,
                    const base::Env& env);

// The commands.
Command newVersionCmd(terminal::UI& ui);
Command newInstallCmd(actions::Installer& installer, terminal::UI& ui);
Command newUninstallCmd(actions::Installer& installer, terminal::UI& ui);
Command newProxyCmd(actions::Installer& installer, terminal::UI& ui);
Command newExportCmd(actions::Installer& installer, terminal::UI& ui);
Command newUpdateKerberosCmd(actions::Installer& installer, terminal::UI& ui);
Command newUpdateCmd(actions::Installer& installer, terminal::UI& ui);
Command newStartCmd(actions::Installer& installer, terminal::UI& ui);
Command newRollbackCmd(actions::Installer& installer, terminal::UI& ui);
Command newStopCmd(actions::Installer& installer, terminal::UI& ui);
Command newStatusCmd(actions::Installer& installer, terminal::UI& ui);
Command newCheckCmd(actions::Installer& installer, terminal::UI& ui);
Command newDoctorCmd(actions::Installer& installer, terminal::UI& ui);
Command newBundleCmd(actions::Installer& installer, terminal::UI& ui);
// bundle push, one of bundle's own.
Command newBundlePushCmd(actions::Installer& installer, terminal::UI& ui);

struct versionOptions {
  bool Short = false;
};
Result runVersion(const versionOptions& options, terminal::UI& ui, const base::BuildInfo& info);

}  // namespace vek::cmd
