#pragma once
// Reads answer lines from a descriptor. Bytes that arrive after a line stay buffered for the
// next question, so answers can be piped in line by line.

#include <expected>
#include <mutex>
#include <string>

#include "vek/base/error.hpp"

namespace vek::terminal {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; the end of input before a line feed is a failure.
  std::expected<std::string, base::Error> ReadLine();
  // The same with terminal echo turned off for the read (and always back on afterwards).
  std::expected<std::string, base::Error> ReadSecretLine();

 private:
  std::mutex mu_;
  int fd_;
  std::string buffer_;
};

// Turns echo back on when a secret read turned it off; the signal watcher calls it before
// the process ends so a terminal is never left silent.
void RestoreTerminal();

}  // namespace vek::terminal
