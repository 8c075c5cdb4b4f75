// Build-only: writes the manual page and the shell completion scripts from the command tree,
// so the build never runs the installer itself (which refuses anyone but root).
//
//   vek-docgen OUTPUT-FOLDER DATE
//
// writes vek-installer.1, vek-installer.bash-completion and _vek-installer (zsh).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "vek/actions/installer.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/context.hpp"
#include "vek/base/run_lock.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/manual.hpp"
#include "vek/cmd/root.hpp"
#include "vek/state/configuration.hpp"
#include "vek/terminal/ui.hpp"

namespace {

constexpr const char* kProgram = "vek-installer";

bool writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "vek-docgen: cannot write " << file << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vek-docgen OUTPUT-FOLDER DATE\n";
    return 2;
  }
  std::filesystem::path folder = argv[1];
  std::string date = argv[2];

  // The tree as a run without options and without VEK_* variables sees it. The root-user
  // answer is not looked at: nothing of the tree runs here.
  vek::base::Env env;
  auto ui = vek::terminal::NewBasicUI(std::make_shared<vek::base::Context>(), nullptr,
                                      vek::terminal::Terminal::Process(true, "dumb"));
  vek::base::RunLock unused(std::filesystem::temp_directory_path());  // nothing runs, nothing locks
  vek::actions::Installer installer(unused);
  vek::cmd::settings() = vek::actions::Environment::New(env);
  auto root = vek::cmd::rootCmd(installer, *ui, {}, env);

  vek::state::Configuration settings;
  if (auto loaded = settings.Load(env); !loaded) {
    std::cerr << "vek-docgen: " << loaded.error().Text() << "\n";
    return 1;
  }
  vek::cmd::ManualFacts facts{kProgram, vek::base::GetVersion(), date, &settings};
  auto bash = vek::cmd::CompletionScript(*root.Root, "bash", kProgram);
  auto zsh = vek::cmd::CompletionScript(*root.Root, "zsh", kProgram);
  if (!bash || !zsh) return 1;
  bool written = writeText(folder / "vek-installer.1", vek::cmd::ManualPage(*root.Root, facts)) &&
                 writeText(folder / "vek-installer.bash-completion", *bash) &&
                 writeText(folder / "_vek-installer", *zsh);
  return written ? 0 : 1;
}
