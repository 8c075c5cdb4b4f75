#pragma once
// The installer log: one logfmt line per entry (time="<RFC 3339>" level=<level> msg=<text>),
// appended to a file created with mode 0600. One process-wide logger; writes are serialised
// and each line is a single write(2), so the signal watcher and the main flow can both log.

#include <fmt/format.h>

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"

namespace vek::base {

enum class Level { Debug, Info, Warning, Error };

inline constexpr const char* kLogFile = "/var/log/vek-installer.log";

class Logger {
 public:
  static Logger& Get();

  // Opens `path` for appending (created 0600 when missing). Until then entries are dropped.
  std::expected<void, base::Error> Open(const std::string& path);
  void Close();
  void SetLevel(Level level);
  Level GetLevel() const;
  void Write(Level level, std::string_view msg);

  // The line for one entry, without the trailing newline.
  static std::string FormatLine(std::string_view time, Level level, std::string_view msg);
  // A value as logfmt writes it: bare when it holds only [A-Za-z0-9-._/@^+], else quoted.
  static std::string FormatValue(std::string_view value);

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  Level level_ = Level::Info;
};

template <class... A>
void LogDebug(fmt::format_string<A...> f, A&&... args) {
  if (Logger::Get().GetLevel() <= Level::Debug)
    Logger::Get().Write(Level::Debug, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void LogInfo(fmt::format_string<A...> f, A&&... args) {
  Logger::Get().Write(Level::Info, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void LogWarning(fmt::format_string<A...> f, A&&... args) {
  Logger::Get().Write(Level::Warning, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void LogError(fmt::format_string<A...> f, A&&... args) {
  Logger::Get().Write(Level::Error, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace vek::base
