#include "vek/base/run_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vek/base/logger.hpp"

namespace vek::base {

std::filesystem::path RunLock::TempFolder(const Env& env) {
  std::string tmp = env.Get("TMPDIR");
  return tmp.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(tmp);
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0777);
  if (fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  ::close(fd);
  held_.store(true);
  return {};
}

std::expected<void, Error> RunLock::CleanUp() {
  std::lock_guard guard(mu_);
  // exchange() makes the release happen once even when called again.
  if (!held_.exchange(false)) return {};
  if (auto removed = deleteLock(kLockFileName); !removed)
    return std::unexpected(Error(fmt::format("Can not remove lock file: {}!", removed.error().Text())));
  return {};
}

std::expected<void, Error> RunLock::Close() {
  {
    std::lock_guard guard(mu_);
    closed_ = true;
  }
  return CleanUp();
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
