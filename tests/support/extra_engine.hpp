#pragma once
// A second Docker engine beside the sandbox's, for the length of a test: its own socket,
// exec root, data root (optionally a size-limited filesystem of its own) and default bridge,
// and no iptables. Started with the same dockerd the sandbox runs.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vek::testing {

struct ExtraEngineOptions {
  int DataRootMiB = 0;                     // above 0: the data root is a tmpfs of this size
  std::map<std::string, std::string> Env;  // added to the engine's environment (a proxy, say)
  std::vector<std::string> Args;           // further dockerd options
  // In a network namespace of its own, joined to this one by a veth pair whose two addresses
  // (Address(), HostAddress()) are private to the pair, under this host name (a swarm tells its
  // nodes apart by it). Otherwise it shares this namespace, beside the sandbox's engine.
  bool OwnNetwork = false;
  std::string Hostname = "vek-worker";
};

class ExtraEngine {
 public:
  // `dir` holds everything.
  ExtraEngine(const std::filesystem::path& dir, const ExtraEngineOptions& options = {});
  ~ExtraEngine();
  ExtraEngine(const ExtraEngine&) = delete;
  ExtraEngine& operator=(const ExtraEngine&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  std::string Host() const { return "unix://" + (dir_ / "docker.sock").string(); }  // for DOCKER_HOST
  std::filesystem::path DataRoot() const { return dir_ / "data"; }
  // With OwnNetwork: its address, and this namespace's end of the pair.
  const std::string& Address() const { return address_; }
  const std::string& HostAddress() const { return hostAddress_; }
  // Stops the engine (as a node whose engine fails); the destructor then has nothing to stop.
  void Stop();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string bridge_;  // its default bridge
  std::string netns_, veth_, address_, hostAddress_;
  std::string why_;
};

// The variables of a systemd environment file as systemd reads them: KEY=VALUE lines, the
// value optionally in double quotes (backslash escapes inside), "#" and ";" lines skipped.
std::map<std::string, std::string> ReadEnvironmentFile(const std::filesystem::path& path);

}  // namespace vek::testing
