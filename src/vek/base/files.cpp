#include "vek/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

namespace vek::base {
namespace {

Error sysError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Folders are created one level at a time so every new level gets `perm`.
std::expected<void, Error> mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(path.substr(0, slash), perm); !parent) return parent;
  }
  if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir", path, errno));
  return {};
}

using Visit = std::function<std::expected<void, Error>(const std::string&)>;

// The path, then depth first every entry below it, each folder's entries in name order.
std::expected<void, Error> walk(const std::string& path, const Visit& visit, int depth) {
  if (auto done = visit(path); !done) return done;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sysError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return {};
  if (depth > 4096) return std::unexpected(Error("walk " + path + ": too deep"));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(sysError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names)
    if (auto done = walk(path + "/" + name, visit, depth + 1); !done) return done;
  return {};
}

}  // namespace

bool FolderOrFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<void, Error> CreateFolder(const std::string& path, mode_t perm) {
  if (FolderOrFileExists(path)) return {};
  return mkdirAll(path, perm);
}

void SaveFile(const std::string& name, const std::string& data, const std::string& path) {
  // 0644 without a search bit is what the folder has always been given; root writes anyway.
  if (!FolderOrFileExists(path)) std::ignore = CreateFolder(path, 0644);
  bool secret = name == ".env" || name == "values.yaml";
  std::string file = path + "/" + name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, secret ? 0600 : 0775);
  if (fd < 0) return;
  if (secret) std::ignore = ::fchmod(fd, 0600);
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::expected<void, Error> Chown(const std::string& path, uid_t uid, gid_t gid, bool recursively) {
  Visit change = [&](const std::string& p) -> std::expected<void, Error> {
    // lchown: a link inside the tree is re-owned itself, never what it points at.
    if (::lchown(p.c_str(), uid, gid) != 0) return std::unexpected(sysError("lchown", p, errno));
    return {};
  };
  if (!recursively) {
    if (::chown(path.c_str(), uid, gid) != 0) return std::unexpected(sysError("chown", path, errno));
    return {};
  }
  return walk(path, change, 0);
}

std::expected<void, Error> Chmod(const std::string& path, mode_t mode, bool recursively) {
  Visit change = [&](const std::string& p) -> std::expected<void, Error> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};  // links have no mode of their own
    if (::chmod(p.c_str(), mode) != 0) return std::unexpected(sysError("chmod", p, errno));
    return {};
  };
  if (!recursively) {
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sysError("chmod", path, errno));
    return {};
  }
  return walk(path, change, 0);
}

std::expected<bool, Error> IsEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(sysError("open", path, errno));
  bool empty = true;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  int err = errno;
  ::closedir(dir);
  if (!empty) return false;
  if (err != 0) return std::unexpected(sysError("readdir", path, err));
  return true;
}

}  // namespace vek::base
