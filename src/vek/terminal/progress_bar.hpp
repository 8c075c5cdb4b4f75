#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace vek::terminal {

// A text progress bar: " Downloading images...  40% [====>     ]", 50 wide, after `label`. On a terminal it
// redraws in place, at most a few times a second; elsewhere each state it reaches is one line.
class ProgressBar {
 public:
  ProgressBar(std::ostream& out, int max, bool colored, bool terminal, std::string label = "Downloading images...");
  void Add(int n);
  void Finish();

 private:
  void draw(bool final);
  std::ostream& out_;
  int max_;
  int current_ = 0;
  bool colored_, terminal_;
  std::string label_;
  std::string last_;  // the state drawn last
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace vek::terminal
