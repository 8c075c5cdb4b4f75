// vek-installer: installs and looks after an on-premise monitoring checkpoint.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/base/signals.hpp"
#include "vek/cmd/entry.hpp"

int main(int argc, char** argv) {
  // Blocked here, before any thread starts, so only the signal watcher receives them.
  sigset_t set = vek::base::TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to a closed pipe or socket report EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vek::cmd::Main(args, vek::base::Env::FromProcess());
  std::cout.flush();
  std::fflush(nullptr);
  // Threads that may still wait (the signal watcher, an abandoned read of a question) are
  // not joined; ending here keeps them away from objects being destroyed.
  std::_Exit(status);
}
