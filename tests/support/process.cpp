/*
 * Starts a program on pipes or a pseudo-terminal and gathers its output in the parent. The
 * constructor forks and keeps one descriptor for input and one for output; WaitForOutput and Wait
 * both pull data through readSome into output_. Wait reaps the process and clears pid_, after
 * which Signal and the destructor leave it alone. RunProgram chains these steps for a complete
 * run.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vek::testing {

Child::Child(const Spawn& spawn) {
  std::vector<std::string> argvText{spawn.Program};
  argvText.insert(argvText.end(), spawn.Args.begin(), spawn.Args.end());
  std::vector<std::string> envText;
  for (const auto& [k, v] : spawn.Env) envText.push_back(k + "=" + v);
  // The pointers are taken once the string vectors are full, as further growth could move the
  // strings.
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (spawn.Terminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
  } else if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    return;
  }
  int errFd = spawn.ErrFile.empty() || spawn.Terminal
                  ? -1
                  : ::open(spawn.ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (spawn.Terminal) {
      // A process needs to lead a session without a terminal before TIOCSCTTY can make the slave
      // its controlling one.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
    } else {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      dup2(errFd >= 0 ? errFd : outPipe[1], 2);
    }
    if (spawn.Uid) {
      gid_t gid = *spawn.Uid;
      // Groups go first: after the switch to an ordinary user the process could no longer change
      // them.
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(*spawn.Uid, *spawn.Uid, *spawn.Uid) != 0)
        _exit(126);
    }
    execve(spawn.Program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (spawn.Terminal) {
    close(slave);
    in_ = master;
    // A separate descriptor, so input and output can each be closed on their own.
    out_ = dup(master);
  } else {
    // While the parent held the write end, reading the output would not reach its end.
    close(inPipe[0]);
    close(outPipe[1]);
    if (errFd >= 0) close(errFd);
    in_ = inPipe[1];
    out_ = outPipe[0];
  }
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseInput();
  if (out_ >= 0) close(out_);
}

void Child::WriteInput(const std::string& text) {
  if (in_ >= 0) std::ignore = write(in_, text.data(), text.size());
}

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// False means either a timeout or the end; out_ is -1 after the end.
bool Child::readSome(int timeoutMs) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) {  // end of output (EIO on a pseudo-terminal whose other side is gone)
    close(out_);
    out_ = -1;
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || out_ < 0) return false;
    readSome(50);
  }
  return true;
}

void Child::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // Reading between the checks keeps the child from blocking on a full pipe.
    readSome(20);
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
  }
  // The number may be reused once reaped, so it must not be signalled again.
  pid_ = -1;
  // Collects what was still buffered, until the end or 20 ms of quiet.
  while (readSome(20)) {
  }
  // A child killed at the limit by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

Ran RunProgram(const Spawn& spawn, const std::string& input) {
  Child child(spawn);
  child.WriteInput(input);
  if (!spawn.Terminal) child.CloseInput();
  // A whole install on a busy machine (the other builds of the test command run beside the
  // end-to-end cases) takes longer than a short wait; the program's own limits come first.
  int status = child.Wait(std::chrono::minutes(5));
  return Ran{status, child.Output()};
}

}  // namespace vek::testing
