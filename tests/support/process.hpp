#pragma once
// Runs the built program as an operator would: its own environment, standard input on a
// pipe (or a pseudo-terminal), standard output and error read back, optionally as another user.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vek::testing {

struct Spawn {
  std::string Program;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::optional<uid_t> Uid;  // run as this user (and its group) when set
  bool Terminal = false;     // standard input and output on a pseudo-terminal
  std::string ErrFile;       // when set (and not on a terminal), standard error goes to this file
};

class Child {
 public:
  explicit Child(const Spawn& spawn);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void WriteInput(const std::string& text);
  void CloseInput();
  // Reads output until it contains `text` or the time is up; true when it appeared.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Signal(int sig);
  // Waits for the end (reading the rest of the output) and returns the exit status, or
  // 128 + the signal's number when a signal ended it.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& Output() const { return output_; }

 private:
  bool readSome(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

struct Ran {
  int Status;
  std::string Output;
};

// Runs to the end with `input` on standard input (closed afterwards).
Ran RunProgram(const Spawn& spawn, const std::string& input = "");

}  // namespace vek::testing
