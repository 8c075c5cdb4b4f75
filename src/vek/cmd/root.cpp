/*
 * Builds the command tree the program runs and answers the help and completion sub-commands by
 * walking that same tree. rootCmd fills the global options first and attaches the sub-commands
 * after, because the tree holds a command that reads settings() while it is being built. The
 * root-user test comes last and its refusal travels beside the finished tree, so the caller has
 * the tree even when the run is refused. The help and completion commands keep a raw pointer to
 * the root, which therefore has to outlive their Run functions.
 */
#include "vek/cmd/root.hpp"

#include "vek/base/logger.hpp"
#include "vek/base/user.hpp"
#include "vek/cmd/environment.hpp"

namespace vek::cmd {
namespace {

bool isUserRoot(const base::Env& env) { return base::CheckUser(env); }

Command newHelpCmd(terminal::UI& ui, const Command* root) {
  Command cmd;
  cmd.Name = "help";
  cmd.Short = "Help about any command";
  cmd.Long = "Help provides help for any command in the application.\nSimply type " + std::string(kProgram) +
             " help [path to command] for full details.";
  cmd.Prepared = false;
  cmd.Run = [&ui, root](const std::vector<std::string>& args) -> Result {
    // Goes down one level per argument: `help update kerberos` gives the path root, update,
    // kerberos. Without arguments the path is the root alone, and an unknown name ends the walk
    // before anything is printed.
    std::vector<const Command*> path{root};
    for (const auto& name : args) {
      const Command* next = nullptr;
      for (const auto& sub : path.back()->Commands)
        if (sub.Name == name) next = &sub;
      if (next == nullptr) return std::unexpected(base::Error("Unknown help topic [`" + name + "`]"));
      path.push_back(next);
    }
    auto [out, err] = ui.OutputWriters();
    out << HelpText(path);
    out.flush();
    return {};
  };
  return cmd;
}

Command newCompletionCmd(terminal::UI& ui, const Command* root) {
  Command cmd;
  cmd.Name = "completion";
  cmd.Short = "Generate the autocompletion script for the specified shell";
  cmd.Long = "Generate the autocompletion script for vek-installer for the specified shell (bash or zsh).";
  for (std::string shell : {"bash", "zsh"}) {
    Command sub;
    sub.Name = shell;
    sub.Short = "Generate the autocompletion script for " + shell;
    sub.Prepared = false;
    // `shell` is captured by value, since the loop variable is gone when Run is called. The root
    // is reached by pointer, so the script covers the commands attached after this one too.
    sub.Run = [&ui, root, shell](const std::vector<std::string>&) -> Result {
      auto script = CompletionScript(*root, shell, "vek-installer");
      if (!script) return std::unexpected(script.error());
      auto [out, err] = ui.OutputWriters();
      out << *script;
      out.flush();
      return {};
    };
    cmd.Commands.push_back(std::move(sub));
  }
  return cmd;
}

}  // namespace

RootCommand rootCmd(actions::Installer& installer, terminal::UI& ui, const std::vector<std::string>& arguments,
                    const base::Env& env) {
  // Held by a shared_ptr so that the address handed to completion and help below stays the same
  // when the RootCommand is returned.
  auto root = std::make_shared<Command>();
  root->Name = kProgram;
  root->Short = "VEK checkpoint installer";
  root->Long = kGlobalUsage;
  AddFlags(settings(), root->Options);
  ParseGlobals(root->Options, arguments);
  installer.Lang = settings().Lang;

  // Listed by name in help whatever the order here.
  root->Commands.push_back(newBundleCmd(installer, ui));
  root->Commands.push_back(newCompletionCmd(ui, root.get()));
  root->Commands.push_back(newExportCmd(installer, ui));
  root->Commands.push_back(newHelpCmd(ui, root.get()));
  root->Commands.push_back(newInstallCmd(installer, ui));
  root->Commands.push_back(newProxyCmd(installer, ui));
  root->Commands.push_back(newUninstallCmd(installer, ui));
  root->Commands.push_back(newStartCmd(installer, ui));
  root->Commands.push_back(newStopCmd(installer, ui));
  root->Commands.push_back(newStatusCmd(installer, ui));
  root->Commands.push_back(newCheckCmd(installer, ui));
  root->Commands.push_back(newDoctorCmd(installer, ui));
  root->Commands.push_back(newRollbackCmd(installer, ui));
  root->Commands.push_back(newUpdateCmd(installer, ui));
  root->Commands.push_back(newVersionCmd(ui));

  if (!isUserRoot(env)) {
    base::LogError("Installer was not run as root user");
    return {root, base::Error(kNotRoot)};
  }
  return {root, std::nullopt};
}

}  // namespace vek::cmd
