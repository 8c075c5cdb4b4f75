#pragma once
// The run lock keeps two installer processes from working on one host at once: a file
// "vek_installer.lock" in one fixed folder of the host (/run), whose existence is the lock. Only the process
// that created it removes it; every way out of the process calls CleanUp. The file names its
// owner ("<pid> <start time in clock ticks since boot>") and the owner keeps an flock on it
// for as long as it runs, so that a lock left by a killed run can be told from a held one.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"

namespace vek::base {

inline constexpr const char* kLockFileName = "vek_installer.lock";

// A process by its number and its start time, which tells it from a later one of that number.
struct ProcessMark {
  long Pid = 0;
  unsigned long long Start = 0;  // clock ticks after boot, as /proc/<pid>/stat gives it
};

// The process a lock file names, and the process groups of the commands it was running (compose,
// systemctl: each in a group of its own, named by its first process).
struct LockOwner {
  long Pid = 0;
  unsigned long long Start = 0;
  std::vector<ProcessMark> Groups;
};

// The start time of process `pid`; nothing when there is no such process.
std::optional<unsigned long long> ProcessStart(long pid);

class RunLock {
 public:
  explicit RunLock(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The one folder of the lock for every run on the host: /run, whatever the run's TMPDIR (two
  // operators with different temporary folders must not work at once). VEK_RUN_FOLDER, when
  // set and not empty, names another (for a host without /run, or a test's own root).
  static std::filesystem::path RunFolder(const Env& env);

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
  // The owner the lock file names; nothing when there is no regular file or it names none
  // (a lock of an older version, or one being created this moment).
  std::optional<LockOwner> Owner() const;
  // Removes a lock whose owner is gone (no process holds the file, and the process it names
  // is not running or is another one with the same number) and gives that owner; nothing when
  // the lock is held, names no owner or is not there. The caller then takes the lock as usual.
  std::expected<std::optional<LockOwner>, Error> RemoveStale();
  // Writes the process groups of the commands this run has running into the lock file (after
  // the owner: "<pid> <start> <group>:<start> ..."), so that a run which takes over the lock
  // of this one, killed outright, can end what it left running. Nothing when the lock is not held.
  void NoteGroups(const std::vector<long>& groups);
  // Ends the process groups a dead owner left running: each one whose first process is still
  // the one recorded gets SIGTERM, and SIGKILL after `grace`. The groups ended.
  static std::vector<long> EndGroups(const LockOwner& owner, std::chrono::milliseconds grace);
  // Removes `name` from the lock folder when it is there.
  std::expected<void, Error> deleteLock(const std::string& name);

 private:
  std::filesystem::path folder_;
  std::mutex mu_;  // creation against release
  std::atomic<bool> held_{false};
  bool closed_ = false;
  int fd_ = -1;  // the open lock file, flocked, while held
};

}  // namespace vek::base
