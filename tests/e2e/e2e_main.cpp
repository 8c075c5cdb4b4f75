#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/sandbox.hpp"

namespace vek::e2e {
namespace {

std::filesystem::path gRoot;

std::filesystem::path makeTemp(const std::string& name) {
  std::string pattern = (gRoot / (name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

const std::filesystem::path& LogFolder() {
  static const std::filesystem::path folder = "/var/log";
  return folder;
}

std::filesystem::path FreshTmpdir() {
  auto dir = makeTemp("tmp");
  chmod(dir.c_str(), 01777);
  return dir;
}

std::map<std::string, std::string> BaseEnv(const std::filesystem::path& tmpdir,
                                           std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"TMPDIR", tmpdir.string()},
      {"TERM", "dumb"},
      // The cache folder is a fixed host path by default; runs keep theirs in the temporary root.
      {"VEK_GENERAL_CACHE_FOLDER", (tmpdir / "cache").string()},
  };
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace vek::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "the end-to-end tests run as root (they use a private mount namespace)\n");
    return 1;
  }
  char pattern[] = "/tmp/vek-e2e-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  vek::e2e::gRoot = pattern;
  chmod(pattern, 0755);
  auto logs = vek::e2e::gRoot / "var-log";
  std::filesystem::create_directories(logs);
  chmod(logs.c_str(), 01777);  // the non-root runs create their own log here
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(logs.c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("private mount namespace");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  umount("/var/log");
  std::error_code ec;
  std::filesystem::remove_all(vek::e2e::gRoot, ec);
  return rc;
}
