/*
 * Collects facts about the host into a Host. GetSystemInfo drives it: kernel words from
 * GetArchitecture, then the os-release table, the cores and last the host name, returning at the
 * first source that fails. Command, file path and host name lookup come in through HostSources,
 * which SystemHostSources fills with the real ones; the core count is asked of the system
 * directly.
 */
#include "vek/base/host.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "vek/base/logger.hpp"

namespace vek::base {
namespace {

// Strips every quote at either end, not just one pair; a text of nothing but quotes becomes empty.
std::string trimQuotes(const std::string& s) {
  std::size_t first = s.find_first_not_of('"');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of('"') - first + 1);
}

// Counts the cores this process may run on, which can be fewer than the machine has. If the
// affinity cannot be read, the library's count is used, and that may be 0 when unknown.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::string tableText(const std::map<std::string, std::string>& table) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : table) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

}  // namespace

HostSources SystemHostSources() {
  HostSources sources;
  sources.Run = [](const std::vector<std::string>& argv) { return RunProcess(argv); };
  sources.Hostname = []() -> std::expected<std::string, Error> {
    char name[256] = {};
    // The last byte is held back and stays zero, so the name is terminated even if gethostname
    // cuts it off.
    if (::gethostname(name, sizeof name - 1) != 0)
      return std::unexpected(Error(fmt::format("hostname: {}", std::strerror(errno))));
    return std::string(name);
  };
  return sources;
}

std::expected<std::vector<std::string>, Error> GetArchitecture(const CommandRunner& run) {
  ProcessResult ran = run({"uname", "-sr"});
  if (!ran.Ok()) return std::unexpected(Error(ran.Failure));
  std::string out = ran.Output;
  // The line break would otherwise end up inside the kernel release.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    auto space = out.find(' ', start);
    // "Linux 6.1.0-18-amd64" gives two words. Two spaces in a row give an empty word between them,
    // and empty output gives a single empty word, which the size check below turns into an error.
    words.push_back(out.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (words.size() < 2) return std::unexpected(Error(fmt::format("unexpected output of uname -sr: {}", out)));
  return words;
}

std::expected<std::string, Error> getHostname(const HostSources& sources) {
  auto name = sources.Hostname();
  if (!name) return name;
  // Without a dot, find returns npos and the whole name is kept.
  return name->substr(0, name->find('.'));
}

std::expected<std::map<std::string, std::string>, Error> GetOSInfo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::map<std::string, std::string> table;
  std::string line;
  constexpr std::size_t kMaxLine = 64 * 1024;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;  // an over-long line ends the reading, as a scanner would
    auto eq = line.find('=');
    // Blank lines and others without "=" are skipped.
    if (eq == std::string::npos) continue;
    auto next = line.find('=', eq + 1);
    // A repeated key keeps its last value. "A=b=c" is stored as "b": the second "=" is at 3, so
    // one character is taken from index 2.
    table[line.substr(0, eq)] = line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
  }
  return table;
}

std::expected<Host, Error> GetSystemInfo(const HostSources& sources) {
  Host host;
  auto words = GetArchitecture(sources.Run);
  if (!words) return std::unexpected(words.error());
  host.Kernel = (*words)[0];
  host.KernelFullVersion = (*words)[1];
  // "6.1.0-18-amd64" is cut to "6.1.0"; a release without a dash is kept whole.
  host.KernelVersion = host.KernelFullVersion.substr(0, host.KernelFullVersion.find('-'));

  LogDebug("Loading OS info");
  auto info = GetOSInfo(sources.OsRelease);
  // Logged before the error check, so a failed read shows up as "map[]" in the debug log.
  LogDebug("Loaded OS info with value {}", tableText(info.value_or(std::map<std::string, std::string>{})));
  if (!info) return std::unexpected(info.error());
  LogDebug("Loading OS name");
  // A key missing from the table leaves the "unknown" default of Host in place.
  if (auto it = info->find("NAME"); it != info->end()) host.OsName = trimQuotes(it->second);
  LogDebug("Loaded OS name with valiue {}", host.OsName);
  LogDebug("Loading OS ID");
  if (auto it = info->find("ID"); it != info->end()) host.OsID = it->second;
  LogDebug("Loaded OS ID {}", host.OsID);
  LogDebug("Loading OS Version ID");
  if (auto it = info->find("VERSION_ID"); it != info->end()) host.OsVersion = trimQuotes(it->second);
  LogDebug("Loaded OS Version ID with value {}", host.OsVersion);

  LogDebug("Loading number of cores");
  host.NumberOfCores = usableCores();
  LogDebug("Number of cores loaded with value: {}", host.NumberOfCores);

  LogDebug("Loading hostname");
  auto name = getHostname(sources);
  if (!name) {
    LogError("Can not parse hostname properly from the host");
    return std::unexpected(name.error());
  }
  host.Hostname = *name;
  return host;
}

}  // namespace vek::base
