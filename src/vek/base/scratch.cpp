/*
 * Keeps a process-wide list of paths to delete before the process ends, and makes scratch folders
 * that put themselves on that list. One mutex guards the list and the remembered private folder.
 * MakePrivateScratch prepares the private folder, sweeps out what dead runs left, creates a new
 * folder and records it; RemoveNow or RemoveMarkedPaths later deletes it and then tries the
 * private folder itself.
 */
#include "vek/base/scratch.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "vek/base/logger.hpp"
#include "vek/base/run_lock.hpp"

namespace vek::base {
namespace {

struct Marked {
  std::mutex mu;
  std::vector<std::string> paths;
  std::string privateFolder;  // the private runtime folder, once a scratch folder was made in it
};

// The private runtime folder goes once it is empty (another run's folder in it keeps it).
void removeEmptyPrivateFolder(const Marked& all) {
  if (!all.privateFolder.empty()) ::rmdir(all.privateFolder.c_str());
}

Marked& marked() {
  static Marked* all = new Marked;  // never destroyed: the signal's way out may use it to the end
  return *all;
}

}  // namespace

void RemoveAtExit(const std::string& path) {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  all.paths.push_back(path);
}

// Takes every entry equal to the path off the list; what is on disk stays.
void ForgetAtExit(const std::string& path) {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  std::erase(all.paths, path);
}

void RemoveNow(const std::string& path) {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::erase(all.paths, path);
  removeEmptyPrivateFolder(all);
}

void RemoveMarkedPaths() {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  // Each removal has its own error code, so one that fails does not stop the rest; the list is
  // emptied either way, so nothing is tried twice.
  for (const auto& path : all.paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  all.paths.clear();
  removeEmptyPrivateFolder(all);
}

std::expected<std::string, Error> PrivateRunFolder(const Env& env) {
  std::string folder = (RunLock::RunFolder(env) / "vek-installer").string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error(fmt::format("mkdir {}: {}", folder, std::strerror(errno))));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(Error(fmt::format("lstat {}: {}", folder, std::strerror(errno))));
  // An existing folder was accepted above, so it is checked here. lstat does not follow links, so
  // a symbolic link fails the directory test even when it points to a folder.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(Error(fmt::format("{} is not a folder of user {} alone: remove it", folder, ::geteuid())));
  // Mode 0755 gives 055 under the mask and is tightened to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(Error(fmt::format("chmod {}: {}", folder, std::strerror(errno))));
  return folder;
}

std::expected<std::string, Error> MakePrivateScratch(const Env& env, std::string_view prefix) {
  // Held to the end, so no removal runs between creating the folder and listing it. The mutex is
  // not recursive: nothing called from here may lock it again.
  auto& all = marked();
  std::lock_guard guard(all.mu);
  auto folder = PrivateRunFolder(env);
  if (!folder) return std::unexpected(folder.error());
  std::string start = std::string(prefix) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(start)) continue;
    std::string_view rest = std::string_view(name).substr(start.size());
    pid_t pid = 0;
    // With prefix "x", the name "x.4242.Ab3dEf" leaves "4242.Ab3dEf", and parsing stops at the dot
    // with 4242.
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || end == rest.data() || pid <= 0) continue;
    // Only ESRCH proves the process gone; EPERM means it exists under another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    LogInfo("Removing {}, which an earlier run left behind", entry.path().string());
    std::filesystem::remove_all(entry.path(), ec);
  }
  std::string pattern = fmt::format("{}/{}{}.XXXXXX", *folder, start, ::getpid());
  auto attempt = [&pattern]() -> std::optional<std::string> {
    // mkdtemp overwrites the X's in place, so each try needs a fresh copy.
    std::string name = pattern;
    if (::mkdtemp(name.data()) == nullptr) return std::nullopt;
    return name;
  };
  auto made = attempt();
  // Another run that ended may have removed the folder, empty, a moment ago: made again once.
  if (!made && errno == ENOENT) {
    if (auto again = PrivateRunFolder(env); !again) return std::unexpected(again.error());
    made = attempt();
  }
  if (!made) return std::unexpected(Error(fmt::format("mkdir {}: {}", pattern, std::strerror(errno))));
  all.privateFolder = *folder;
  all.paths.push_back(*made);
  return *made;
}

}  // namespace vek::base
