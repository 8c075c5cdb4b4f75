#pragma once
// The exit request: thrown where a fatal condition is met, caught only by the handler at the
// top of the main flow and of the signal watcher, which release the run lock and end the
// process with `Code`. It is deliberately not a std::exception so no adapter swallows it.

namespace vek::base {

struct Exit {
  int Code;
};

}  // namespace vek::base
