#pragma once
// Small file-system operations of the actions. They run as root, so permission bits never
// stop the installer itself; they matter to the containers that read what it writes.

#include <sys/types.h>

#include <expected>
#include <string>

#include "vek/base/error.hpp"

namespace vek::base {

// False only when the path certainly does not exist; any other failure counts as existing.
bool FolderOrFileExists(const std::string& path);

// Creates the folder and its missing parents with `perm` (before the umask) unless something
// stands at `path` already.
std::expected<void, Error> CreateFolder(const std::string& path, mode_t perm);

// Writes `data` to path/name, replacing an existing file. A missing folder is created 0644.
// New files get 0775; ".env" and "values.yaml" hold secrets and get 0600, also when they
// existed. Write failures are not reported.
void SaveFile(const std::string& name, const std::string& data, const std::string& path);

// Changes owner (or mode) of `path`, or with `recursively` of the whole tree below it: the
// path first, then depth first with each folder's entries in name order. Stops at the first
// failure and returns it.
std::expected<void, Error> Chown(const std::string& path, uid_t uid, gid_t gid, bool recursively);
std::expected<void, Error> Chmod(const std::string& path, mode_t mode, bool recursively);

// True when the folder has no entry; a path that cannot be opened as a folder is an error.
std::expected<bool, Error> IsEmpty(const std::string& path);

}  // namespace vek::base
