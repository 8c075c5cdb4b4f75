#pragma once
// The values fixed when the program is built: the installer's version, the version of the
// checkpoint it installs, the source revision and the compiler.

#include <string>

namespace vek::base {

namespace build {
extern const char* const kGitCommit;  // generated; empty when built outside git
extern const char* const kMetadata;   // generated; usually empty
}  // namespace build

inline constexpr const char* kVersion = "24.4.2-RC3";
inline constexpr const char* kInstallationVersion = "24.4.2";

struct BuildInfo {
  std::string Version;
  std::string InstallationVersion;
  std::string GitCommit;
  std::string ToolchainVersion;
};

// "24.4.2-RC3", with "+<metadata>" when the build has metadata.
std::string GetVersion(const std::string& metadata = build::kMetadata);
BuildInfo Get();

}  // namespace vek::base
