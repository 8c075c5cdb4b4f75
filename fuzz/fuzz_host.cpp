// Host facts: os-release files and the words of `uname -sr`.
#include <stdlib.h>

#include <string>
#include <tuple>

#include "vek/base/files.hpp"
#include "vek/base/host.hpp"

// Feeds one input to two readers: as a file's contents to GetOSInfo, and as the output of a
// command that always exits with 0 to GetArchitecture.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // Initialized once per process, so later runs reuse the folder and the same file name.
  static const std::string folder = [] {
    char pattern[] = "/tmp/vek-fuzz-host-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string file = folder + "/os-release";
  if (vek::base::WriteFile(file, text, 0600, vek::base::Durability::Transient))
    std::ignore = vek::base::GetOSInfo(file);
  vek::base::CommandRunner uname = [&](const std::vector<std::string>&) {
    vek::base::ProcessResult r;
    r.Output = text;
    r.ExitCode = 0;
    return r;
  };
  std::ignore = vek::base::GetArchitecture(uname);
  return 0;
}
