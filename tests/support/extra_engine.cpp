/*
 * Starts a second dockerd beside the sandbox's, with its own data, socket and log, and takes it
 * down again. The constructor goes through storage, network, launch and a wait for the first ping;
 * a stage that fails sets why_ and returns. What the stages made is noted in mounted_, netns_,
 * veth_, bridge_ and pid_, and the destructor stops the engine first and then undoes what those
 * fields name. ReadEnvironmentFile stands apart and turns KEY=value lines into a map.
 */
#include "support/extra_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "vek/base/process.hpp"

namespace vek::testing {

ExtraEngine::ExtraEngine(const std::filesystem::path& dir, const ExtraEngineOptions& options) : dir_(dir) {
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "exec");
  if (options.DataRootMiB > 0) {
    std::string size = "size=" + std::to_string(options.DataRootMiB) + "m";
    if (::mount("tmpfs", DataRoot().c_str(), "tmpfs", 0, size.c_str()) != 0) {
      why_ = "cannot mount a tmpfs for the engine's data root";
      return;
    }
    mounted_ = true;
  }
  static int engines = 0;
  // Linux interface names hold at most 15 characters, so the pid is cut to four digits: pid 123456
  // gives 3456-0 for the first engine. `engines` is 1 by then, so that engine's subnet below is
  // number 1.
  const std::string suffix = std::to_string(::getpid() % 10000) + "-" + std::to_string(engines++);
  std::vector<std::string> launcher;
  if (options.OwnNetwork) {
    netns_ = "vekn" + suffix;
    veth_ = "vekh" + suffix;
    const std::string peer = "vekp" + suffix, net = "10.214." + std::to_string(engines % 250) + ".";
    hostAddress_ = net + "1";
    address_ = net + "2";
    auto inside = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"ip", "netns", "exec", netns_});
      return base::RunProcess(args).Ok();
    };
    // The peer gets its address only after the move, since changing namespace drops an interface's
    // addresses and takes it down. The names are already stored, so the destructor also cleans up
    // after a partial failure.
    if (!base::RunProcess({"ip", "netns", "add", netns_}).Ok() ||
        !base::RunProcess({"ip", "link", "add", veth_, "type", "veth", "peer", "name", peer}).Ok() ||
        !base::RunProcess({"ip", "link", "set", peer, "netns", netns_}).Ok() ||
        !base::RunProcess({"ip", "addr", "add", hostAddress_ + "/24", "dev", veth_}).Ok() ||
        !base::RunProcess({"ip", "link", "set", veth_, "up"}).Ok() ||
        !inside({"ip", "addr", "add", address_ + "/24", "dev", peer}) || !inside({"ip", "link", "set", peer, "up"}) ||
        !inside({"ip", "link", "set", "lo", "up"})) {
      why_ = "cannot make the network namespace " + netns_;
      return;
    }
    // The sandbox engine's mount namespace (the files as it sees them, / shared for the
    // bundle's rshared binds), and a host name of its own.
    std::string sandbox = base::RunProcess({"pgrep", "-xo", "dockerd"}).Output;
    while (!sandbox.empty() && sandbox.back() == '\n') sandbox.pop_back();
    if (sandbox.empty()) {
      why_ = "the sandbox's engine does not run";
      return;
    }
    // sh takes the host name as $0 and the dockerd command as "$@". Each program in the chain
    // execs the next without forking, so pid_ ends up as dockerd's own and Stop signals the engine
    // itself.
    launcher = {"nsenter",
                "--net=/run/netns/" + netns_,
                "--mount=/proc/" + sandbox + "/ns/mnt",
                "unshare",
                "--uts",
                "sh",
                "-c",
                "hostname \"$0\" && exec \"$@\"",
                options.Hostname};
  } else {
    // A bridge of its own: with --bridge=none an engine removes docker0, the sandbox engine's
    // default bridge, from the network namespace both share.
    bridge_ = "vekx" + suffix;
    std::string address = "10.213." + std::to_string(engines % 250) + ".1/24";
    if (!base::RunProcess({"ip", "link", "add", bridge_, "type", "bridge"}).Ok() ||
        !base::RunProcess({"ip", "addr", "add", address, "dev", bridge_}).Ok() ||
        !base::RunProcess({"ip", "link", "set", bridge_, "up"}).Ok()) {
      why_ = "cannot make the bridge " + bridge_;
      return;
    }
  }
  // An explicit empty configuration keeps the engine from reading the machine's default
  // daemon.json, whose settings could clash with the flags.
  WriteFile(dir_ / "daemon.json", "{}");
  std::vector<std::string> args = {"dockerd",
                                   "--data-root=" + DataRoot().string(),
                                   "--exec-root=" + (dir_ / "exec").string(),
                                   "--pidfile=" + (dir_ / "dockerd.pid").string(),
                                   "--host=" + Host(),
                                   "--config-file=" + (dir_ / "daemon.json").string(),
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--storage-driver=vfs"};
  if (!bridge_.empty()) args.push_back("--bridge=" + bridge_);
  args.insert(args.end(), options.Args.begin(), options.Args.end());
  args.insert(args.begin(), launcher.begin(), launcher.end());
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& [key, value] : options.Env) environment.push_back(key + "=" + value);
  // Pointers are taken only once the vector is complete, because growing it could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log = ::open((dir_ / "dockerd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  // At least 30 seconds in all before giving up (120 pauses of 250 ms), more when curl itself has
  // to wait.
  for (int i = 0; i < 120; ++i) {
    auto ping = base::RunProcess(
        {"curl", "-s", "--max-time", "2", "--unix-socket", (dir_ / "docker.sock").string(), "http://localhost/_ping"},
        {"", std::chrono::seconds(5), true});
    if (ping.Output == "OK") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  why_ = "the second engine did not answer: " + ReadFile(dir_ / "dockerd.log");
}

void ExtraEngine::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 10 seconds for an orderly end. Once the loop has reaped the child, the next
  // waitpid returns -1 rather than 0, so SIGKILL goes only to an engine that still runs.
  for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// The engine has to end before its data root is unmounted; MNT_DETACH works even if something
// still holds the mount open. Deleting veth_ removes its peer too.
ExtraEngine::~ExtraEngine() {
  Stop();
  if (mounted_) ::umount2(DataRoot().c_str(), MNT_DETACH);
  if (!bridge_.empty()) base::RunProcess({"ip", "link", "del", bridge_});
  if (!veth_.empty()) base::RunProcess({"ip", "link", "del", veth_});
  if (!netns_.empty()) base::RunProcess({"ip", "netns", "del", netns_});
}

std::map<std::string, std::string> ReadEnvironmentFile(const std::filesystem::path& path) {
  std::map<std::string, std::string> vars;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // The value "a\"b" loses its backslash and gives a"b. In "a\" only the closing quote
        // follows the backslash, so the backslash stays and the result is a\.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    // A later line for the same key wins, and spaces around the key or value are kept.
    vars[line.substr(0, eq)] = value;
  }
  return vars;
}

}  // namespace vek::testing
