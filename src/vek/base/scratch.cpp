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
#include <system_error>
#include <vector>

#include "vek/base/logger.hpp"
#include "vek/base/run_lock.hpp"

namespace vek::base {
namespace {

struct Marked {
  std::mutex mu;
  std::vector<std::string> paths;
};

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

void RemoveNow(const std::string& path) {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::erase(all.paths, path);
}

void RemoveMarkedPaths() {
  auto& all = marked();
  std::lock_guard guard(all.mu);
  for (const auto& path : all.paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  all.paths.clear();
}

std::expected<std::string, Error> PrivateRunFolder(const Env& env) {
  std::string folder = (RunLock::RunFolder(env) / "vek-installer").string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error(fmt::format("mkdir {}: {}", folder, std::strerror(errno))));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(Error(fmt::format("lstat {}: {}", folder, std::strerror(errno))));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(Error(fmt::format("{} is not a folder of user {} alone: remove it", folder, ::geteuid())));
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(Error(fmt::format("chmod {}: {}", folder, std::strerror(errno))));
  return folder;
}

std::expected<std::string, Error> MakePrivateScratch(const Env& env, std::string_view prefix) {
  auto folder = PrivateRunFolder(env);
  if (!folder) return std::unexpected(folder.error());
  std::string start = std::string(prefix) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(start)) continue;
    std::string_view rest = std::string_view(name).substr(start.size());
    pid_t pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || end == rest.data() || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    LogInfo("Removing {}, which an earlier run left behind", entry.path().string());
    std::filesystem::remove_all(entry.path(), ec);
  }
  std::string pattern = fmt::format("{}/{}{}.XXXXXX", *folder, start, ::getpid());
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(Error(fmt::format("mkdir {}: {}", pattern, std::strerror(errno))));
  RemoveAtExit(pattern);
  return pattern;
}

}  // namespace vek::base
