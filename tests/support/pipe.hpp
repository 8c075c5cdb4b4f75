/*
 * Owns both ends of a close-on-exec pipe: written text waits in the kernel until read, and
 * CloseWrite() lets the reader see end of file after it.
 */
#pragma once
// A pipe whose read end stands in for standard input.

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vek::testing {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    CloseWrite();
    if (read_ >= 0) ::close(read_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int ReadFd() const { return read_; }
  void Write(const std::string& text) { std::ignore = ::write(write_, text.data(), text.size()); }
  void CloseWrite() {
    if (write_ >= 0) ::close(write_);
    // Keeps the destructor from closing the descriptor twice.
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace vek::testing
