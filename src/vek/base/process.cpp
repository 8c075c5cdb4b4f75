#include "vek/base/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vek/base/fd.hpp"

extern char** environ;

namespace vek::base {

ProcessResult RunCaptured(const std::vector<std::string>& argv) {
  return RunProcess(argv, ProcessOptions{.CombineStderr = true});
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.Failure = "no command";
    return result;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.Failure = fmt::format("pipe: {}", std::strerror(errno));
    return result;
  }
  Fd readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};
  Fd devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (devNull.Valid()) posix_spawn_file_actions_adddup2(&actions, devNull.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  if (options.CombineStderr) posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDERR_FILENO);
  if (!options.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.Dir.c_str());

  // The installer blocks its signals for the watcher thread; the child gets them back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.Failure = fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc));
    return result;
  }
  writeEnd.Reset();

  auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  bool killed = false;
  char buf[8192];
  while (true) {
    int waitMs = -1;
    if (options.Timeout.count() > 0 && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        result.TimedOut = true;
      } else {
        waitMs = static_cast<int>(left.count());
      }
    }
    pollfd p{readEnd.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, killed ? 1000 : waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (killed) break;  // a grandchild may hold the pipe open; stop reading
      continue;
    }
    ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.Output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
    if (result.ExitCode != 0) result.Failure = fmt::format("exit status {}", result.ExitCode);
  } else if (WIFSIGNALED(status)) {
    result.Failure = fmt::format("signal: {}", WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status)));
  }
  return result;
}

}  // namespace vek::base
