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
  int fd = ::open((folder_ / kLockFileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::expected<void, Error> RunLock::createLock() {
  LogDebug("Creating lock file {} in folder {}", kLockFileName, folder_.string());
  auto path = folder_ / kLockFileName;
  // O_EXCL with O_CREAT also refuses a dangling symbolic link of that name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
  if (fd < 0) return std::unexpected(Error(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  ::close(fd);
  held_.store(true);
  return {};
}

std::expected<void, Error> RunLock::CleanUp() {
  // exchange() makes the release happen once even when the signal watcher races the main flow.
  if (!held_.exchange(false)) return {};
  if (auto removed = deleteLock(kLockFileName); !removed)
    return std::unexpected(Error(fmt::format("Can not remove lock file: {}!", removed.error().Text())));
  return {};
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
