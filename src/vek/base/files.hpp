#pragma once
// Small file-system operations of the actions. They run as root, so permission bits never
// stop the installer itself; they matter to the containers that read what it writes.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vek/base/error.hpp"

namespace vek::base {

// False only when the path certainly does not exist; any other failure counts as existing.
bool FolderOrFileExists(const std::string& path);

// Creates the folder and its missing parents with `perm` (before the umask) unless something
// stands at `path` already.
std::expected<void, Error> CreateFolder(const std::string& path, mode_t perm);

// The whole content of `path`; a folder or any other read failure is an error that names it.
std::expected<std::string, Error> ReadFile(const std::string& path);

// Replaces `file` whole with `data`: a new file with `mode` is made in the same folder (never
// following a link, never readable by others before its mode is set), flushed to disk and
// renamed over whatever stood at that path, so a crash leaves either the old or the new file.
// Every file the installer writes goes through here; a failure names the file.
// Transient files (rendered again before every use and removed after it) skip the flushes:
// the replacement by rename is all they need.
enum class Durability { Synced, Transient };
std::expected<void, Error> WriteFile(const std::string& file, std::string_view data, mode_t mode,
                                     Durability durability = Durability::Synced);

// Writes `data` to path/name with WriteFile. A missing folder is created 0644. New files get
// 0775 and existing ones keep their mode; ".env", "values.yaml" and "docker-compose.yaml" can
// hold secrets (the proxy's password, the service's tokens) and get 0600, also when they existed.
std::expected<void, Error> SaveFile(const std::string& name, std::string_view data, const std::string& path,
                                    Durability durability = Durability::Synced);

// Changes owner (or mode) of `path`, or with `recursively` of the whole tree below it: the
// path first, then depth first with each folder's entries in name order. Stops at the first
// failure and returns it.
std::expected<void, Error> Chown(const std::string& path, uid_t uid, gid_t gid, bool recursively);
std::expected<void, Error> Chmod(const std::string& path, mode_t mode, bool recursively);

struct FolderEntry {
  std::string Name;
  bool IsFolder = false;  // a folder itself, not a link to one
};

// The entries of the folder (without "." and ".."), in the order the system lists them.
std::expected<std::vector<FolderEntry>, Error> ListFolder(const std::string& path);

// True when the folder has no entry; a path that cannot be opened as a folder is an error.
std::expected<bool, Error> IsEmpty(const std::string& path);

}  // namespace vek::base
