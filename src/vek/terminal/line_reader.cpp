/*
 * Hands out input line by line and hides typed secrets by switching terminal echo off around a
 * read. ReadLine reads the descriptor only when its buffer holds no complete line; ReadSecretLine
 * runs it between echoOff and RestoreTerminal. The saved settings are global with their own mutex,
 * so RestoreTerminal can run while another thread is blocked in ReadLine.
 */
#include "vek/terminal/line_reader.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vek::terminal {
namespace {

// The terminal settings a secret read replaced; restored by whoever comes first.
std::mutex gEchoMu;
bool gEchoOff = false;
int gEchoFd = -1;
termios gSaved{};

void echoOff(int fd) {
  std::lock_guard lock(gEchoMu);
  termios t{};
  // On a pipe or file this fails, the flag stays false and RestoreTerminal has nothing to undo.
  if (tcgetattr(fd, &t) != 0) return;
  gSaved = t;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(fd, TCSAFLUSH, &t) == 0) {
    gEchoOff = true;
    gEchoFd = fd;
  }
}

}  // namespace

void RestoreTerminal() {
  std::lock_guard lock(gEchoMu);
  if (!gEchoOff) return;
  tcsetattr(gEchoFd, TCSAFLUSH, &gSaved);
  gEchoOff = false;
}

std::expected<std::string, base::Error> LineReader::ReadLine() {
  std::lock_guard lock(mu_);
  while (true) {
    // One read of "a\nb\n" serves two calls: the second finds "b" here without reading.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[512];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error(fmt::format("read standard input: {}", std::strerror(errno))));
    if (n == 0) return std::unexpected(base::Error("EOF"));
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, base::Error> LineReader::ReadSecretLine() {
  echoOff(fd_);
  auto line = ReadLine();
  RestoreTerminal();
  return line;
}

}  // namespace vek::terminal
