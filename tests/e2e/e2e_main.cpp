#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/sandbox.hpp"

namespace vek::e2e {
namespace {

std::filesystem::path gRoot;
int gMachineNamespace = -1;  // open on /proc/self/ns/mnt before unshare

std::filesystem::path makeTemp(const std::string& name) {
  std::string pattern = (gRoot / (name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

std::string MachineMountNamespace() {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(gMachineNamespace);
}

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
      // The run lock's folder is the host's /run by default; each case keeps its own.
      {"VEK_RUN_FOLDER", tmpdir.string()},
      {"TERM", "dumb"},
      // The cache folder is a fixed host path by default; runs keep theirs in the temporary root.
      {"VEK_GENERAL_CACHE_FOLDER", (tmpdir / "cache").string()},
      // The stand-in images never crash by themselves: a short settle window keeps each case a
      // few seconds shorter. The cases of the wait itself give theirs on the command line.
      {"VEK_WAIT_SETTLE", "2s"},
  };
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace vek::e2e

namespace {

// The application folder: a temporary folder bound over /opt/vek in the host's own mount
// namespace, shared. It must be the same folder for the installer (inside the tests' private
// namespace) and for the engine (outside it), and the bundle's assets mount asks for rshared
// propagation. The binding is removed when the tests end.
// The engine makes a missing bind source (a public checkpoint's /opt/vek-nginx) on the host:
// whatever of those the host did not have goes with the binding.
struct AppFolder {
  std::string dir;
  bool ok = false;
  std::vector<std::string> made;
  AppFolder() {
    for (const char* path : {"/opt/vek", "/opt/vek-nginx"})
      if (!std::filesystem::exists(path)) made.emplace_back(path);
    char pattern[] = "/tmp/vek-opt-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    std::error_code ec;
    std::filesystem::create_directories("/opt/vek", ec);
    ok = mount(dir.c_str(), "/opt/vek", nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, "/opt/vek", nullptr, MS_SHARED, nullptr) == 0;
  }
  ~AppFolder() {
    if (ok) umount("/opt/vek");
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    for (const auto& path : made) std::filesystem::remove_all(path, ec);
  }
};

// Runs the tests in a private mount namespace where a temporary folder stands over /var/log.
int runTests() {
  char pattern[] = "/tmp/vek-e2e-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  vek::e2e::gRoot = pattern;
  chmod(pattern, 0755);
  auto logs = vek::e2e::gRoot / "var-log";
  std::filesystem::create_directories(logs);
  chmod(logs.c_str(), 01777);  // the non-root runs create their own log here
  vek::e2e::gMachineNamespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (vek::e2e::gMachineNamespace < 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(logs.c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("private mount namespace");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  umount("/var/log");
  std::error_code ec;
  // The program's logs of a failed case stay in the host's (in a lane: the lane's) /var/log.
  if (rc != 0) {
    auto kept = std::filesystem::path("/var/log") / ("vek-e2e-failed-" + std::to_string(getpid()));
    std::filesystem::copy(logs, kept, std::filesystem::copy_options::recursive, ec);
    std::fprintf(stderr, "the program's logs of this run: %s%s\n", kept.c_str(), ec ? " (not copied)" : "");
  }
  std::filesystem::remove_all(vek::e2e::gRoot, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the cases (ctest's discovery) needs neither root nor the host's folders.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (geteuid() != 0) {
    std::fprintf(stderr, "the end-to-end tests run as root (they use a private mount namespace)\n");
    return 1;
  }
  AppFolder app;
  if (!app.ok) {
    std::perror("binding a temporary folder over /opt/vek");
    return 1;
  }
  // The tests run in a child, so that this process stays in the host's namespace to remove the
  // binding afterwards.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return 1;
  // exit, not _Exit: the tests' helpers (the registry among them) end with the statics holding them.
  if (child == 0) std::exit(runTests());
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
