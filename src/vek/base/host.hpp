#pragma once
// Facts about the host: host name, kernel, operating system and cores.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/base/process.hpp"

namespace vek::base {

inline constexpr const char* kOsReleasePath = "/etc/os-release";

struct Host {
  std::string Hostname;                       // cut before its first dot
  std::string Kernel = "unknown";             // "Linux"
  std::string KernelFullVersion = "unknown";  // "6.1.0-18-amd64"
  std::string KernelVersion = "unknown";      // "6.1.0"
  std::string OsName = "unknown";
  std::string OsID = "unknown";
  std::string OsVersion = "unknown";
  int NumberOfCores = 0;
};

// Where the facts come from; tests point them at fixtures.
struct HostSources {
  CommandRunner Run;  // runs `uname -sr`
  std::string OsRelease = kOsReleasePath;
  std::function<std::expected<std::string, Error>()> Hostname;  // the system's host name
};
HostSources SystemHostSources();

// Gathers every fact; on a failure returns the error (the host so far is of no use).
std::expected<Host, Error> GetSystemInfo(const HostSources& sources = SystemHostSources());
// The words of `uname -sr`, split at every single space; fewer than two is an error.
std::expected<std::vector<std::string>, Error> GetArchitecture(const CommandRunner& run);
// The host name before its first dot.
std::expected<std::string, Error> getHostname(const HostSources& sources);
// The entries of an os-release file: KEY=value lines taken as they stand (quotes kept);
// a value holding "=" is cut there.
std::expected<std::map<std::string, std::string>, Error> GetOSInfo(const std::string& path = kOsReleasePath);

}  // namespace vek::base
