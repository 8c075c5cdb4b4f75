#pragma once
// What runs before every command but `version`: the language choice and the preparation
// of the installer context.

#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/env.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

// Prints the error as the entry's printError does and ends the run with status 1.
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
};

// The common preparation, run from the parser's initialisation hook. Does nothing when the
// first raw argument is exactly "version". Failures end the process with an exit request 1.
void commonPreparation(terminal::UI& ui, actions::Installer& installer, const std::vector<std::string>& rawArgs,
                       const base::Env& env, Preparation preparation = {});

}  // namespace vek::cmd
