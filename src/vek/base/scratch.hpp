#pragma once
// Paths a run makes for itself alone (a folder holding a registry login for one command) that
// must not outlive it: removed when the run is done with them, and by the exit path when a
// signal ends the run first.

#include <string>

namespace vek::base {

// Marks `path` to be removed at the end of the run.
void RemoveAtExit(const std::string& path);
// Removes `path` (a file or a folder with its content) now, and forgets it.
void RemoveNow(const std::string& path);
// Removes every path still marked; for the end of the process, the signal's way out included.
void RemoveMarkedPaths();

}  // namespace vek::base
