#include "vek/base/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "vek/base/fd.hpp"
#include "vek/base/text.hpp"

extern char** environ;

namespace vek::base {

namespace {

// The commands running now, by the id of their process group; once `ending`, none starts.
struct Children {
  std::mutex mu;
  std::map<pid_t, std::string> running;
  bool ending = false;
  std::function<void(const std::vector<long>&)> watcher;  // told of the groups after each change
};

// Tells the watcher of the groups running now; called with the mutex held.
void told(Children& all) {
  if (!all.watcher) return;
  std::vector<long> groups;
  for (const auto& [group, line] : all.running) groups.push_back(group);
  all.watcher(groups);
}

Children& children() {
  static Children* all = new Children;  // never destroyed: the signal watcher may use it to the end
  return *all;
}

// The program's path as execvp finds it, but along the PATH of `env`: a name with a slash is
// taken as it is, an empty PATH entry is the current folder. Empty when nothing is found.
std::string findProgram(const std::string& name, const Env& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = env.Lookup("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (std::string_view dir : Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Starts the child with standard input from /dev/null and standard output (and error, when
// combined) into `out`. 0, or the errno of the failed start.
int spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int out, pid_t& pid) {
  Fd devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (devNull.Valid()) posix_spawn_file_actions_adddup2(&actions, devNull.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (options.CombineStderr) posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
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
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = 0;
  if (options.Environment == nullptr) {
    rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  } else {
    std::vector<std::string> entries = options.Environment->Entries();
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = findProgram(argv[0], *options.Environment);
    rc = program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads the child's output until it closes it; past the time limit the child is killed and
// the reading ends a second after (a grandchild may hold the pipe open).
void readOutput(pid_t pid, int in, std::chrono::milliseconds timeout, ProcessResult& result) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  char buf[8192];
  while (true) {
    int waitMs = -1;
    if (timeout.count() > 0 && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(-pid, SIGKILL);
        killed = true;
        result.TimedOut = true;
      } else {
        waitMs = static_cast<int>(left.count());
      }
    }
    pollfd p{in, POLLIN, 0};
    int ready = ::poll(&p, 1, killed ? 1000 : waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (killed) break;
      continue;
    }
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.Output.append(buf, static_cast<std::size_t>(n));
  }
}

// Reaps the child and records how it ended.
void waitForEnd(pid_t pid, ProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
    if (result.ExitCode != 0) result.Failure = fmt::format("exit status {}", result.ExitCode);
  } else if (WIFSIGNALED(status)) {
    result.Failure = fmt::format("signal: {}", WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status)));
  }
}

}  // namespace

ProcessResult RunCaptured(const std::vector<std::string>& argv) {
  return RunProcess(argv, ProcessOptions{.CombineStderr = true});
}

std::vector<std::string> StopChildren(int sig, std::chrono::milliseconds grace) {
  auto& all = children();
  std::vector<std::string> stopped;
  {
    std::lock_guard guard(all.mu);
    all.ending = true;
    for (const auto& [group, line] : all.running) {
      ::kill(-group, sig);
      stopped.push_back(line);
    }
  }
  // The runs reap their children and take them off the list as they end.
  auto waitForNone = [&](std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard guard(all.mu);
        if (all.running.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  if (!stopped.empty() && !waitForNone(grace)) {
    {
      std::lock_guard guard(all.mu);
      for (const auto& [group, line] : all.running) ::kill(-group, SIGKILL);
    }
    waitForNone(std::chrono::seconds(2));
  }
  return stopped;
}

CommandRunner CapturedRunner(const Env& env, std::chrono::milliseconds limit) {
  return [&env, limit](const std::vector<std::string>& argv) {
    auto result = RunProcess(argv, ProcessOptions{.Timeout = limit, .CombineStderr = true, .Environment = &env});
    if (result.TimedOut)
      result.Failure = fmt::format(
          "{} did not end within {} and was stopped", fmt::join(argv, " "),
          limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000) : fmt::format("{} ms", limit.count()));
    return result;
  };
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
  pid_t pid = -1;
  auto& all = children();
  {
    std::lock_guard guard(all.mu);
    if (all.ending) {
      result.Failure = fmt::format("fork/exec {}: the run is ending", argv[0]);
      return result;
    }
    if (int rc = spawn(argv, options, writeEnd.Get(), pid); rc != 0) {
      result.Failure = fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc));
      return result;
    }
    all.running[pid] = fmt::format("{}", fmt::join(argv, " "));
    told(all);
  }
  writeEnd.Reset();
  readOutput(pid, readEnd.Get(), options.Timeout, result);
  waitForEnd(pid, result);
  {
    std::lock_guard guard(all.mu);
    all.running.erase(pid);
    told(all);
  }
  return result;
}

void WatchChildGroups(std::function<void(const std::vector<long>&)> watcher) {
  auto& all = children();
  std::lock_guard guard(all.mu);
  all.watcher = std::move(watcher);
}

}  // namespace vek::base
