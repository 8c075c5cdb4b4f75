#pragma once
// The run lock keeps two installer processes from working on one host at once: an empty
// file "vek_installer.lock" in the temporary folder whose existence is the lock. Only the
// process that created it removes it; every way out of the process calls CleanUp.

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"

namespace vek::base {

inline constexpr const char* kLockFileName = "vek_installer.lock";

class RunLock {
 public:
  explicit RunLock(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // TMPDIR when set and not empty, else /tmp.
  static std::filesystem::path TempFolder(const Env& env);

  const std::filesystem::path& Folder() const { return folder_; }
  bool Held() const { return held_.load(); }

  // True when anything stands at the lock path (a file, a link, a FIFO, ...). Never opens it,
  // so it never blocks.
  bool checkLock() const;
  // Creates the lock file exclusively; fails when any file or link of that name exists, and
  // after Close.
  std::expected<void, Error> createLock();
  // Releases the lock when this process holds it; otherwise leaves the file alone. Safe to
  // call more than once and from the signal watcher: a creation under way finishes first, so
  // its file is removed too.
  std::expected<void, Error> CleanUp();
  // CleanUp for a process about to end: no lock is created after it.
  std::expected<void, Error> Close();
  // Removes `name` from the lock folder when it is there.
  std::expected<void, Error> deleteLock(const std::string& name);

 private:
  std::filesystem::path folder_;
  std::mutex mu_;  // creation against release
  std::atomic<bool> held_{false};
  bool closed_ = false;
};

}  // namespace vek::base
