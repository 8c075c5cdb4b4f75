/*
 * Assembles the build's identity from the fixed constants, the generated commit and the compiler's
 * own macros; clang is tested first because it also defines __GNUC__.
 */
#include "vek/base/build_info.hpp"

namespace vek::base {

std::string GetVersion(const std::string& metadata) {
  std::string v = kVersion;
  if (!metadata.empty()) v += "+" + metadata;
  return v;
}

BuildInfo Get() {
#if defined(__clang__)
  const char* toolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
  const char* toolchain = "g++ " __VERSION__;
#else
  const char* toolchain = "unknown";
#endif
  return BuildInfo{GetVersion(), kInstallationVersion, build::kGitCommit, toolchain};
}

}  // namespace vek::base
