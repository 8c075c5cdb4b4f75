/*
 * Reads a folder through its descriptor, so that once it is open, its entries are reached relative
 * to folder_ and not by walking the path again. Open takes the top folder and Folder returns an
 * opened child; both end in checkEntries, which refuses links. OpenFile and ReadText work on names
 * inside folder_, so Open or Folder must have succeeded before them.
 */
#include "vek/actions/bundle_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vek/runtime/image_archive.hpp"

namespace vek::actions {
namespace {

std::string folderErrnoText(int err) { return std::system_category().message(err); }

}  // namespace

std::expected<void, std::string> BundleFolder::Open(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(folderErrnoText(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is no folder"));
  // lstat gives the clearer message; O_NOFOLLOW refuses a link put in the folder's place since
  // then.
  folder_ = base::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_.Valid()) return std::unexpected(folderErrnoText(errno));
  return checkEntries();
}

std::expected<BundleFolder, std::string> BundleFolder::Folder(const std::string& name) const {
  struct stat st {};
  if (::fstatat(folder_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("{}: {}", name, folderErrnoText(errno)));
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} is a symbolic link", name));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is no folder", name));
  BundleFolder sub;
  sub.folder_ = base::Fd(::openat(folder_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.folder_.Valid()) return std::unexpected(fmt::format("{}: {}", name, folderErrnoText(errno)));
  // The name goes in front of the child's own error: a link "x" in "sha256" reads "sha256/x is a
  // symbolic link".
  if (auto checked = sub.checkEntries(); !checked) return std::unexpected(fmt::format("{}/{}", name, checked.error()));
  return sub;
}

std::expected<void, std::string> BundleFolder::checkEntries() const {
  // closedir closes the descriptor that fdopendir was given, so a copy is listed and folder_ stays
  // open.
  int listed = ::dup(folder_.Get());
  DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!entries) return std::unexpected(folderErrnoText(errno));
  ::rewinddir(entries);  // the offset is the folder's own, shared with every copy of it
  for (dirent* e = ::readdir(entries); e; e = ::readdir(entries)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry {};
    // Files, folders and names that nobody lists pass here; whether a file may be used is left to
    // OpenFile.
    if (::fstatat(folder_.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
      ::closedir(entries);
      return std::unexpected(fmt::format("{} is a symbolic link", name));
    }
  }
  ::closedir(entries);
  return {};
}

// The owner must be root or the effective user, and neither group nor others may write: mode 0644
// passes, while 0664 & 022 leaves 020 and is refused.
std::expected<base::Fd, std::string> BundleFolder::OpenFile(const std::string& name, std::uint64_t limit) const {
  struct stat before {};
  if (::fstatat(folder_.Get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(folderErrnoText(errno));
  if (S_ISLNK(before.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
  if (!S_ISREG(before.st_mode)) return std::unexpected(std::string("it is no file"));
  if (static_cast<std::uint64_t>(before.st_size) > limit)
    return std::unexpected(fmt::format("it has {} bytes, more than the {} it may have", before.st_size, limit));
  // Without O_NONBLOCK, a FIFO put there after the first look would make the open wait for a
  // writer. ELOOP is how O_NOFOLLOW reports a link.
  base::Fd fd(::openat(folder_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(errno == ELOOP ? "it is a symbolic link" : folderErrnoText(errno));
  struct stat f {};
  // The same inode and device show that the opened file is the one looked at; the size is checked
  // again because it may have grown.
  if (::fstat(fd.Get(), &f) != 0 || !S_ISREG(f.st_mode) || f.st_ino != before.st_ino || f.st_dev != before.st_dev ||
      static_cast<std::uint64_t>(f.st_size) > limit)
    return std::unexpected(std::string("it changed while it was opened"));
  // Whoever else could write it could change what is loaded after it was checked.
  if ((f.st_uid != 0 && f.st_uid != ::geteuid()) || (f.st_mode & 022) != 0)
    return std::unexpected(
        fmt::format("others than root may write it (owner {}, mode {:o}): make it root's and "
                    "writable by root alone (chown root, chmod go-w)",
                    f.st_uid, f.st_mode & 07777));
  return fd;
}

std::expected<std::optional<std::string>, std::string> BundleFolder::ReadText(const std::string& name,
                                                                              bool optional) const {
  struct stat st {};
  // Only ENOENT counts as not there; other failures go on to OpenFile, which reports them. An
  // empty file gives an empty text, not none.
  if (optional && ::fstatat(folder_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return std::nullopt;
  auto file = OpenFile(name, kBundleTextLimit);
  if (!file) return std::unexpected(fmt::format("{}: {}", name, file.error()));
  auto read = runtime::DigestOf(file->Get());  // its size, within reason
  if (!read || read->Size > kBundleTextLimit)
    return std::unexpected(fmt::format("{} cannot be read or is too large", name));
  std::string text(read->Size, '\0');
  // Reads from offset 0 whatever the descriptor's position is. A short read, as when the file
  // shrank after it was measured, is an error.
  if (::pread(file->Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return std::unexpected(fmt::format("{} cannot be read", name));
  return text;
}

}  // namespace vek::actions
