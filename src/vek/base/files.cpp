/*
 * Wraps file-system calls so that failures come back as an Error naming the operation, the path
 * and the system's reason. Writing goes through WriteFile, which SaveFile calls once it has chosen
 * a mode and tried to create a missing folder. Recursive Chown and Chmod hand a callback to walk,
 * which finds the entries of each folder with ListFolder. Nothing is kept between calls, and Fd
 * and Dir own the open handles, so early returns close them.
 */
#include "vek/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "vek/base/fd.hpp"

namespace vek::base {
namespace {

// The error number is passed in rather than read from errno, so callers can report a chosen one
// (ENOTDIR, EIO) or clean up first without losing the cause.
Error sysError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Folders are created one level at a time so every new level gets `perm`.
std::expected<void, Error> mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // CreateFolder returns early when the full path exists, so this mostly catches a file standing
    // where a parent folder is needed.
    return std::unexpected(sysError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped first: for "/a/b/" the search starts at "b" and finds the slash
  // at index 2, giving the parent "/a". A slash at index 0, as in "/a", ends the recursion because
  // the root needs no creating.
  auto slash = path.find_last_of('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(path.substr(0, slash), perm); !parent) return parent;
  }
  // EEXIST counts as success because another process may have made this level since the stat
  // above.
  if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir", path, errno));
  return {};
}

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

using Visit = std::function<std::expected<void, Error>(const std::string&)>;

// The path, then depth first every entry below it, each folder's entries in name order.
std::expected<void, Error> walk(const std::string& path, const Visit& visit, int depth) {
  if (auto done = visit(path); !done) return done;
  struct stat st {};
  // lstat does not follow links, so a link to a folder is visited but never entered; the walk
  // cannot leave the tree or circle through a link.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sysError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return {};
  if (depth > 4096) return std::unexpected(Error("walk " + path + ": too deep"));
  // The listing is complete and its stream closed before the recursion starts, so a deep tree does
  // not hold one descriptor open per level.
  auto entries = ListFolder(path);
  if (!entries) return std::unexpected(entries.error());
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& entry : *entries)
    if (auto done = walk(path + "/" + entry.Name, visit, depth + 1); !done) return done;
  return {};
}

}  // namespace

bool FolderOrFileExists(const std::string& path) {
  // stat follows links, so a link whose target is gone reports ENOENT and counts as missing.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<void, Error> CreateFolder(const std::string& path, mode_t perm) {
  if (FolderOrFileExists(path)) return {};
  return mkdirAll(path, perm);
}

std::expected<std::string, Error> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    // Opening a folder read-only succeeds; it is this read that fails for one, with EISDIR.
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, Error> WriteFile(const std::string& file, std::string_view data, mode_t mode,
                                     Durability durability) {
  bool synced = durability == Durability::Synced;
  auto slash = file.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  std::string temp = file + ".tmp-XXXXXX";
  // mkostemp replaces the X's in `temp` itself and creates the file with 0600. Sharing the folder
  // with the target keeps the later rename within one file system, where it is atomic.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(sysError("open", file, errno));
  // Usable only once the temporary file exists. `err` is copied before close and unlink run, as
  // either may overwrite errno.
  auto fail = [&](const char* op, int err) {
    fd.Reset();
    ::unlink(temp.c_str());
    return std::unexpected(sysError(op, file, err));
  };
  // fchmod ignores the umask, so the file gets exactly `mode`.
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod", errno);
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    // Without this a write that makes no progress would repeat forever.
    if (n == 0) return fail("write", EIO);
    written += static_cast<std::size_t>(n);
  }
  if (synced && ::fsync(fd.Get()) != 0) return fail("sync", errno);
  // close can still report a failed write, so it comes before the rename, while the old file is
  // untouched. Fd is empty afterwards, and the Reset in `fail` does nothing.
  if (fd.Reset() != 0) return fail("close", errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail("rename", errno);
  // The rename itself reaches the disk with the folder.
  if (!synced) return {};
  // The new file is already in place here, so a failure to open or flush the folder is not
  // reported.
  if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.Valid()) ::fsync(dir.Get());
  return {};
}

std::expected<void, Error> SaveFile(const std::string& name, std::string_view data, const std::string& path,
                                    Durability durability) {
  // 0644 without a search bit is what the folder has always been given; root writes anyway.
  if (!FolderOrFileExists(path)) std::ignore = CreateFolder(path, 0644);
  // The compose document holds the tunnel agents' proxy URLs with their password.
  bool secret = name == ".env" || name == "values.yaml" || name == "docker-compose.yaml";
  std::string file = path + "/" + name;
  mode_t mode = secret ? 0600 : 0775;
  struct stat st {};
  // Only a regular file passes on its mode; a link does not. The mask drops the file type bits:
  // 0100640 becomes 0640.
  if (!secret && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return WriteFile(file, data, mode, durability);
}

std::expected<void, Error> Chown(const std::string& path, uid_t uid, gid_t gid, bool recursively) {
  Visit change = [&](const std::string& p) -> std::expected<void, Error> {
    // lchown: a link inside the tree is re-owned itself, never what it points at.
    if (::lchown(p.c_str(), uid, gid) != 0) return std::unexpected(sysError("lchown", p, errno));
    return {};
  };
  if (!recursively) {
    // Without recursion a link is followed and its target changes owner, unlike in the walk, where
    // even the top path gets lchown.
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

std::expected<std::vector<FolderEntry>, Error> ListFolder(const std::string& path) {
  Dir dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(sysError("open", path, errno));
  std::vector<FolderEntry> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since it was read fails lstat and is listed as no folder.
    bool isFolder = ::lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({name, isFolder});
    // The lstat above may have left an error behind that would pass for one of readdir.
    errno = 0;
  }
  if (errno != 0) return std::unexpected(sysError("readdir", path, errno));
  return entries;
}

std::expected<bool, Error> IsEmpty(const std::string& path) {
  Dir dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(sysError("open", path, errno));
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
  if (errno != 0) return std::unexpected(sysError("readdir", path, errno));
  return true;
}

}  // namespace vek::base
