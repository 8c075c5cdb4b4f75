#pragma once
// The signals that end a run: blocked in every thread from the start, taken by one watcher.

#include <signal.h>

namespace vek::base {

// SIGINT, SIGTERM and SIGHUP.
inline sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace vek::base
