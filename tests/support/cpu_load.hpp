#pragma once
// Every core of the machine kept busy for the life of the object: one spinning child process a
// core (and one more), killed and reaped when it goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace vek::testing {

class CpuLoad {
 public:
  CpuLoad() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i <= cores; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spins = 0;
        while (true) spins = spins + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  std::size_t Children() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

}  // namespace vek::testing
