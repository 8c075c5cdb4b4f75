#include "vek/base/run_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "vek/base/logger.hpp"

namespace vek::base {

std::filesystem::path RunLock::RunFolder(const Env& env) {
  std::string folder = env.Get("VEK_RUN_FOLDER");
  return folder.empty() ? std::filesystem::path("/run") : std::filesystem::path(folder);
}

bool RunLock::checkLock() const {
  struct stat st {};
  return ::lstat((folder_ / kLockFileName).c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<void, Error> RunLock::createLock() {
  LogDebug("Creating lock file {} in folder {}", kLockFileName, folder_.string());
  auto path = folder_ / kLockFileName;
  std::lock_guard guard(mu_);
  if (closed_) return std::unexpected(Error(fmt::format("open {}: the run is ending", path.string())));
  // O_EXCL with O_CREAT also refuses a dangling symbolic link or a FIFO of that name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  // Nobody else has the new file yet: the flock cannot fail but for want of resources, and
  // the lock is no less held without it (it then reads as held until this run ends).
  std::ignore = ::flock(fd, LOCK_EX | LOCK_NB);
  long pid = ::getpid();
  std::string owner = fmt::format("{} {}\n", pid, ProcessStart(pid).value_or(0));
  if (::write(fd, owner.data(), owner.size()) != static_cast<ssize_t>(owner.size()))
    LogWarning("the lock file {} does not name its owner: {}", path.string(), std::strerror(errno));
  fd_ = fd;
  held_.store(true);
  return {};
}

std::expected<void, Error> RunLock::CleanUp() {
  std::lock_guard guard(mu_);
  // exchange() makes the release happen once even when called again.
  if (!held_.exchange(false)) return {};
  auto removed = deleteLock(kLockFileName);
  // Closed after the removal: the file is never there unlocked.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!removed) return std::unexpected(Error(fmt::format("Can not remove lock file: {}!", removed.error().Text())));
  return {};
}

std::expected<void, Error> RunLock::Close() {
  {
    std::lock_guard guard(mu_);
    closed_ = true;
  }
  return CleanUp();
}

std::optional<unsigned long long> ProcessStart(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The name (field 2) stands in parentheses and may hold anything: count from its end.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Fields 3 to 21, then the start time (field 22).
  for (int i = 3; i <= 21; ++i) fields >> field;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::optional<LockOwner> RunLock::Owner() const {
  auto path = folder_ / kLockFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path);
  LockOwner owner;
  if (!(in >> owner.Pid >> owner.Start) || owner.Pid <= 0) return std::nullopt;
  for (std::string word; in >> word;) {
    ProcessMark group;
    if (std::sscanf(word.c_str(), "%ld:%llu", &group.Pid, &group.Start) == 2 && group.Pid > 1)
      owner.Groups.push_back(group);
  }
  return owner;
}

void RunLock::NoteGroups(const std::vector<long>& groups) {
  std::lock_guard guard(mu_);
  if (!held_.load() || fd_ < 0) return;
  long pid = ::getpid();
  std::string text = fmt::format("{} {}", pid, ProcessStart(pid).value_or(0));
  for (long group : groups)
    if (auto start = ProcessStart(group)) text += fmt::format(" {}:{}", group, *start);
  text += "\n";
  // The owner's line is at least as long as before: what follows it is replaced whole.
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    LogWarning("the lock file does not name the commands running: {}", std::strerror(errno));
}

namespace {

// Whether the process has ended and only waits to be reaped (state Z or X).
bool ended(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!in || !std::getline(in, text)) return true;
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

std::vector<long> RunLock::EndGroups(const LockOwner& owner, std::chrono::milliseconds grace) {
  // Only a group whose first process is still the one recorded: a number used again by now
  // belongs to somebody else.
  auto alive = [](const ProcessMark& group) {
    auto start = ProcessStart(group.Pid);
    return start && *start == group.Start && ::getpgid(static_cast<pid_t>(group.Pid)) == group.Pid && !ended(group.Pid);
  };
  std::vector<long> ended;
  for (const auto& group : owner.Groups)
    if (alive(group) && ::kill(-static_cast<pid_t>(group.Pid), SIGTERM) == 0) ended.push_back(group.Pid);
  auto until = std::chrono::steady_clock::now() + grace;
  for (const auto& group : owner.Groups) {
    while (alive(group) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive(group)) ::kill(-static_cast<pid_t>(group.Pid), SIGKILL);
  }
  return ended;
}

std::expected<std::optional<LockOwner>, Error> RunLock::RemoveStale() {
  auto path = folder_ / kLockFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // O_NONBLOCK: whatever stands there by now, opening it never waits.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A running owner holds the flock; the one who gets it decides alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  auto owner = Owner();
  if (!owner) return std::nullopt;
  auto start = ProcessStart(owner->Pid);
  if (start && (*start == owner->Start || owner->Start == 0)) return std::nullopt;  // it still runs
  // Still the file we hold, not one a later run made meanwhile.
  struct stat opened {
  }, now{};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &now) != 0 || opened.st_ino != now.st_ino ||
      opened.st_dev != now.st_dev)
    return std::nullopt;
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(Error(fmt::format("remove {}: {}", path.string(), std::strerror(errno))));
  return owner;
}

std::expected<void, Error> RunLock::deleteLock(const std::string& name) {
  LogDebug("Removing lock file {} in folder {}", name, folder_.string());
  auto path = folder_ / name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(Error(fmt::format("remove {}: {}", path.string(), std::strerror(errno))));
  return {};
}

}  // namespace vek::base
