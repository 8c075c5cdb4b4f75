#pragma once
// What runs before every command but `version`: the language choice and the preparation
// of the installer context.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/env.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

// Prints the error as printError does and ends the run with status 1.
[[noreturn]] void fail(terminal::UI& ui, const base::Error& error);

// Chooses the language (--lang, or the prompt when it is empty), falling back to English
// silently, sets the UI's localiser and the installer's Lang.
void selectLanguage(terminal::UI& ui, actions::Installer& installer);
// The same with the --lang value passed in.
void selectLanguage(terminal::UI& ui, actions::Installer& installer, std::string key);

// What the chosen command asks of the preparation (see Command).
struct Preparation {
  bool EngineChecks = true;
  bool ReadOnly = false;
  bool UnreadableCacheAllowed = false;
  std::function<int(const base::Error&)> CannotStart;
  bool MakesCheckpointFiles = true;  // the command's Command::CannotStart
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> EngineLimits;
};

// The common preparation, run from the parser's initialisation hook for a command that is
// Prepared. Failures end the process with an exit request 1 (or the status CannotStart gives
// for a context that cannot be made).
void commonPreparation(terminal::UI& ui, actions::Installer& installer, const base::Env& env,
                       Preparation preparation = {});

}  // namespace vek::cmd
