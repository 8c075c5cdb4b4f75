#pragma once
// Guards for the process-wide state a test changes (variables, umask, the log threshold): the
// state the test found comes back when the guard goes, also when an assertion ends the test.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vek/base/logger.hpp"

namespace vek::testing {

// Sets (or, with nullopt, removes) one environment variable of this process.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(base::Level level) : old_(base::Logger::Get().GetLevel()) {
    base::Logger::Get().SetLevel(level);
  }
  ~ScopedLogLevel() { base::Logger::Get().SetLevel(old_); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  base::Level old_;
};

}  // namespace vek::testing
