#pragma once
// Runs an external command: an argument list (never a shell), an optional working folder and
// time limit, the output captured. The one way the installer starts other programs.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vek/base/env.hpp"

namespace vek::base {

struct ProcessOptions {
  std::string Dir;                       // working folder; empty: the current one
  std::chrono::milliseconds Timeout{0};  // 0: none; on expiry the child is killed
  bool CombineStderr = false;            // standard error into Output as well
  // The child's environment, whose PATH also finds the program (the environment the run read
  // at start); the process's own when null.
  const Env* Environment = nullptr;
};

struct ProcessResult {
  std::string Output;   // standard output (and error when combined)
  int ExitCode = -1;    // -1 when the command did not start or was killed
  std::string Failure;  // empty on success, else "exit status 2", "signal: killed",
                        // "fork/exec docker: No such file or directory", ...
  bool TimedOut = false;
  bool Ok() const { return Failure.empty(); }
};

// The child leads a process group of its own, so that a time limit or a signal reaches what
// it started too (compose runs its plugin as a grandchild).
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// For the end of a run on a signal: no command starts any more; `sig` goes to the process
// group of every command running, which gets `grace` to end before the groups are killed.
// The command lines that were running, for the log.
std::vector<std::string> StopChildren(int sig, std::chrono::milliseconds grace);

// `watcher` is told of the process groups of the commands running (each command's own group,
// named by its first process) whenever one starts or ends, so that a record of them outlives
// a run killed outright. Called with the list of commands locked: it must not run commands.
void WatchChildGroups(std::function<void(const std::vector<long>&)> watcher);

// The seam for code that runs commands, so tests can answer in their place.
using CommandRunner = std::function<ProcessResult(const std::vector<std::string>& argv)>;

// The runner of the tools whose output the operator never sees (docker compose as a check,
// systemctl): standard output and error captured together, for the log.
ProcessResult RunCaptured(const std::vector<std::string>& argv);
// RunCaptured in `env`, which must outlive the runner; a command still running after `limit`
// is killed and fails with a text that says so.
inline constexpr std::chrono::minutes kCommandLimit{3};
CommandRunner CapturedRunner(const Env& env, std::chrono::milliseconds limit = kCommandLimit);

}  // namespace vek::base
