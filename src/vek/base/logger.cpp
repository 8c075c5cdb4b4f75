/*
 * Appends one key=value line per message to a log file through a single process-wide Logger. Write
 * drops messages while no file is open or when they rank below the set level, and otherwise builds
 * the line with FormatLine. One mutex guards both descriptor and level, so threads may log while
 * another reopens the file or changes the level.
 */
#include "vek/base/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "vek/base/text.hpp"

namespace vek::base {
namespace {

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "info";
}

// Local time in RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so both parts divide as positive numbers: -12600 seconds gives
  // "-", 3 hours and 30 minutes, "-03:30".
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, offset % 3600 / 60);
}

}  // namespace

Logger& Logger::Get() {
  static Logger logger;
  return logger;
}

std::expected<void, Error> Logger::Open(const std::string& path) {
  // The new file is opened before the old one is closed, so a failed Open leaves logging as it
  // was.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  // A log left readable by an older run is narrowed too: entries may name hosts and users.
  std::ignore = ::fchmod(fd, 0600);
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Marks the logger closed; Write then returns early and a second Close does nothing.
  fd_ = -1;
}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

void Logger::Write(Level level, std::string_view msg) {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || level < level_) return;
  std::string line = FormatLine(now(), level, msg) + "\n";
  // One write per line keeps entries whole even when another process appends too.
  std::ignore = ::write(fd_, line.data(), line.size());
}

std::string Logger::FormatValue(std::string_view value) {
  for (char c : value) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    // One character outside the bare set quotes the whole value. The stamps from now() contain
    // colons and so are always quoted, while an empty value stays bare.
    if (!bare) return Quote(value);
  }
  return std::string(value);
}

std::string Logger::FormatLine(std::string_view time, Level level, std::string_view msg) {
  return fmt::format("time={} level={} msg={}", FormatValue(time), levelName(level), FormatValue(msg));
}

}  // namespace vek::base
