#pragma once
// How the host checks read on the screen, for check and for install.

#include <vector>

#include "vek/actions/host_check.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

// The results of the host checks; with `onlyProblems` the warnings and failures alone.
void PrintHostChecks(terminal::UI& ui, const std::vector<actions::CheckResult>& results, bool onlyProblems);

}  // namespace vek::cmd
