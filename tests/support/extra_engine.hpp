#pragma once
// A second Docker engine beside the sandbox's, for the length of a test: its own socket,
// exec root and data root (optionally a size-limited filesystem of its own), no bridge and no
// iptables. Started with the same dockerd the sandbox runs.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vek::testing {

class ExtraEngine {
 public:
  // `dir` holds everything; a `dataRootMiB` above 0 puts the data root on a tmpfs of that size.
  ExtraEngine(const std::filesystem::path& dir, int dataRootMiB = 0);
  ~ExtraEngine();
  ExtraEngine(const ExtraEngine&) = delete;
  ExtraEngine& operator=(const ExtraEngine&) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  std::string Host() const { return "unix://" + (dir_ / "docker.sock").string(); }  // for DOCKER_HOST
  std::filesystem::path DataRoot() const { return dir_ / "data"; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vek::testing
