#pragma once
// The process from start to end: log, signal watcher, UI, installer context, command tree,
// the final error report and the exit status.

#include <string>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

// Runs the program with the arguments after the program name and returns the exit status:
// 0 after a normal end, 1 after a command's error, an unexpected failure or a start-up or
// preparation failure, 128 + the signal's number after SIGINT, SIGTERM or SIGHUP (the signal
// watcher ends the process itself). Expects those signals blocked in every thread.
int Main(const std::vector<std::string>& args, const base::Env& env);

}  // namespace vek::cmd
