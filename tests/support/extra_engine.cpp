#include "support/extra_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"
#include "vek/base/process.hpp"

namespace vek::testing {

ExtraEngine::ExtraEngine(const std::filesystem::path& dir, int dataRootMiB) : dir_(dir) {
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "exec");
  if (dataRootMiB > 0) {
    std::string options = "size=" + std::to_string(dataRootMiB) + "m";
    if (::mount("tmpfs", DataRoot().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = "cannot mount a tmpfs for the engine's data root";
      return;
    }
    mounted_ = true;
  }
  WriteFile(dir_ / "daemon.json", "{}");
  std::vector<std::string> args = {"dockerd",
                                   "--data-root=" + DataRoot().string(),
                                   "--exec-root=" + (dir_ / "exec").string(),
                                   "--pidfile=" + (dir_ / "dockerd.pid").string(),
                                   "--host=" + Host(),
                                   "--config-file=" + (dir_ / "daemon.json").string(),
                                   "--bridge=none",
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--storage-driver=vfs"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log = ::open((dir_ / "dockerd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log);
  for (int i = 0; i < 120; ++i) {
    auto ping = base::RunProcess(
        {"curl", "-s", "--max-time", "2", "--unix-socket", (dir_ / "docker.sock").string(), "http://localhost/_ping"},
        {"", std::chrono::seconds(5), true});
    if (ping.Output == "OK") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  why_ = "the second engine did not answer: " + ReadFile(dir_ / "dockerd.log");
}

ExtraEngine::~ExtraEngine() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (mounted_) ::umount2(DataRoot().c_str(), MNT_DETACH);
}

}  // namespace vek::testing
