#pragma once
// The manual page vek-installer(1), written from the command tree: the commands and options
// come from the tree, the defaults of the settings and the places of the files from the
// built-in configuration, so the page cannot drift from the program.

#include <string>

#include "vek/cmd/command.hpp"
#include "vek/state/configuration.hpp"

namespace vek::cmd {

struct ManualFacts {
  std::string Program;  // the name the page documents: "vek-installer"
  std::string Version;  // the installer's version
  std::string Date;     // of the page, YYYY-MM-DD
  // The built-in settings (no VEK_* override applied); must hold General and Docker.
  const state::Configuration* Settings = nullptr;
};

// The page in roff (man macros), ready for `man -l`.
std::string ManualPage(const Command& root, const ManualFacts& facts);

// `text` as roff running text: backslashes and minus signs escaped, a line starting with a
// dot or quote kept from reading as a request.
std::string RoffText(const std::string& text);

}  // namespace vek::cmd
