#pragma once
// How an error reaches the operator.

#include "vek/base/error.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

// Prints an error for the operator: an InstallerError by its key and arguments, any other
// error by its text, which goes through the catalogue lookup like any message; error style.
void printError(terminal::UI& ui, const base::Error& error);

}  // namespace vek::cmd
