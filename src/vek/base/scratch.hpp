#pragma once
// Paths a run makes for itself alone (a folder holding a registry login for one command) that
// must not outlive it: removed when the run is done with them, and by the exit path when a
// signal ends the run first.

#include <expected>
#include <string>
#include <string_view>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"

namespace vek::base {

// The root-only folder of the runs' private scratch folders: "vek-installer" in the run lock's
// folder (/run, or VEK_RUN_FOLDER), made 0700 when missing. One that is a link, not a folder or
// not this user's is refused; a wider mode is narrowed.
std::expected<std::string, Error> PrivateRunFolder(const Env& env);

// A new folder of this run's own in PrivateRunFolder, named `prefix`.<pid>.XXXXXX and marked
// to be removed at exit. Folders of that prefix whose process is gone (a run killed outright)
// are removed first; those of live runs stay. The private folder itself goes when the last
// such folder is removed.
std::expected<std::string, Error> MakePrivateScratch(const Env& env, std::string_view prefix);

// Marks `path` to be removed at the end of the run.
void RemoveAtExit(const std::string& path);
// Forgets `path` without removing it (a temporary file renamed into place is no longer the run's).
void ForgetAtExit(const std::string& path);
// Removes `path` (a file or a folder with its content) now, and forgets it.
void RemoveNow(const std::string& path);
// Removes every path still marked; for the end of the process, the signal's way out included.
void RemoveMarkedPaths();

}  // namespace vek::base
