/*
 * Turns a status report into Prometheus text and puts that text into a folder as one file.
 * StatusMetrics appends family headers and samples to a single Exposition buffer; the per-service
 * part first folds the report's containers or tasks into one series per service name, so that a
 * name never yields the same sample twice. WriteMetricsFile is independent of the report: it takes
 * finished text, writes it under a temporary name, syncs it and renames it into place, and on a
 * failure after the temporary file is made removes that file and returns the error.
 */
#include "vek/actions/status_metrics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "vek/base/fd.hpp"
#include "vek/base/scratch.hpp"

namespace vek::actions {
namespace {

// A label value as the format asks: backslash, double quote and line feed escaped.
std::string escaped(std::string_view value) {
  std::string out;
  // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b, and
  // a\b becomes a\\b. Bytes of multi-byte UTF-8 characters match none of the three cases and pass
  // through unchanged.
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

class Exposition {
 public:
  // Call it once per name, directly before that name's samples: the format wants a family's lines
  // together under its header.
  void Family(const char* name, const char* type, const char* help) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void Sample(const char* name, const std::vector<std::pair<const char*, std::string>>& labels, double value) {
    text_ += name;
    // Without labels the braces are left out and the line is just the name and the value.
    if (!labels.empty()) {
      text_ += '{';
      for (std::size_t i = 0; i < labels.size(); ++i)
        text_ += fmt::format("{}{}=\"{}\"", i ? "," : "", labels[i].first, escaped(labels[i].second));
      text_ += '}';
    }
    text_ += fmt::format(" {}\n", value);
  }
  // Moves the buffer out, hence callable only on an expiring object: the exposition is finished
  // after it.
  std::string Text() && { return std::move(text_); }

 private:
  std::string text_;
};

// One service's containers or tasks, added up.
struct ServiceSeries {
  int Running = 0;
  int Desired = 0;
  int Restarts = 0;
  std::string Health = "none";  // the worst: unhealthy, starting, healthy, none
};

// An unrecognised health ranks 0 like "none", and seriesOf replaces only on a higher rank, so a
// series' health is one of the four words that services() writes out.
int healthRank(const std::string& health) {
  if (health == "unhealthy") return 3;
  if (health == "starting") return 2;
  if (health == "healthy") return 1;
  return 0;
}

std::map<std::string, ServiceSeries> seriesOf(const StatusReport& report) {
  std::map<std::string, ServiceSeries> series;
  for (const auto& s : report.Services) {
    // Creates the entry with zeros on first sight, so a service whose only record is "missing"
    // still gets its series.
    auto& one = series[s.Name];
    if (s.State == "running") ++one.Running;
    // A one-shot service that did its work (exited, and fine so) is not meant to be running.
    const bool done = s.State != "running" && s.State != "missing" && s.Problem.empty();
    // Without stack services, one running, one exited with a problem, one exited without and one
    // missing give Running 1 and Desired 3. With stack services a missing entry is not counted
    // here, as the stack's own figure is used below.
    if (!done && (s.State != "missing" || report.StackServices.empty())) ++one.Desired;
    one.Restarts += s.Restarts;
    const std::string health = s.Health.empty() ? "none" : s.Health;
    if (healthRank(health) > healthRank(one.Health)) one.Health = health;
  }
  // On a swarm, the stack says how many tasks each service should run and runs.
  for (const auto& s : report.StackServices) {
    auto& one = series[s.Name];
    // Set, not added, so the tasks counted above are not counted twice; restarts and health still
    // come from the tasks. A stack service without tasks gets 0 restarts and health "none".
    one.Running = static_cast<int>(s.Running);
    one.Desired = static_cast<int>(s.Desired);
  }
  return series;
}

void services(Exposition& out, const StatusReport& report) {
  const auto series = seriesOf(report);
  out.Family("vek_service_running_replicas", "gauge", "Containers (tasks on a swarm) of the service that run.");
  for (const auto& [name, s] : series) out.Sample("vek_service_running_replicas", {{"service", name}}, s.Running);
  out.Family("vek_service_desired_replicas", "gauge", "Containers (tasks on a swarm) the service should run.");
  for (const auto& [name, s] : series) out.Sample("vek_service_desired_replicas", {{"service", name}}, s.Desired);
  out.Family("vek_service_restarts", "gauge", "Restarts of the service's containers, as the engine counts them.");
  for (const auto& [name, s] : series) out.Sample("vek_service_restarts", {{"service", name}}, s.Restarts);
  out.Family("vek_service_health", "gauge",
             "The service's health check (the worst of its containers): 1 for the state it is in.");
  // Four samples per service, exactly one of them 1, so a change of health flips values and leaves
  // no stale series behind.
  for (const auto& [name, s] : series)
    for (const char* health : {"healthy", "unhealthy", "starting", "none"})
      out.Sample("vek_service_health", {{"service", name}, {"health", health}}, s.Health == health ? 1 : 0);
}

}  // namespace

std::string StatusMetrics(const StatusReport& report, std::int64_t now) {
  Exposition out;
  out.Family("vek_checkpoint_state", "gauge", "The checkpoint's state: 1 for the state it is in, 0 for the others.");
  for (auto state : {Overall::Healthy, Overall::NotInstalled, Overall::Degraded, Overall::Unknown})
    out.Sample("vek_checkpoint_state", {{"state", OverallName(state)}}, report.State == state ? 1 : 0);
  out.Family("vek_installer_info", "gauge", "The installer's version and the checkpoint's (empty when unknown).");
  out.Sample("vek_installer_info",
             {{"installer_version", report.InstallerVersion}, {"checkpoint_version", report.StackVersion}}, 1);
  services(out, report);
  out.Family("vek_last_deploy_timestamp_seconds", "gauge",
             "When the last install or update finished putting its values in force; 0 when unknown.");
  out.Sample("vek_last_deploy_timestamp_seconds", {}, static_cast<double>(report.Deployed));
  out.Family("vek_engine_proxy_ok", "gauge",
             "1 when the engine runs with the checkpoint's proxy or the checkpoint has none, 0 when it does not.");
  out.Sample("vek_engine_proxy_ok", {}, report.EngineProxyDrift.empty() ? 1 : 0);
  out.Family("vek_status_timestamp_seconds", "gauge", "When this status was taken.");
  out.Sample("vek_status_timestamp_seconds", {}, static_cast<double>(now));
  return std::move(out).Text();
}

std::expected<void, base::Error> WriteMetricsFile(const std::string& folder, const std::string& text) {
  // Takes the error number as an argument, so that later calls which change errno cannot alter the
  // reason reported.
  auto fail = [&](const std::string& what, int err) {
    return std::unexpected(base::Error(
        fmt::format("The metrics cannot be written into the folder {}: {}: {}", folder, what, std::strerror(err))));
  };
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return fail("it cannot be opened", errno);
  // A name node_exporter skips (it reads *.prom only), made anew and exclusively each time (a
  // file, link or FIFO someone left under a name is never opened), and gone at exit if a signal
  // ends the run before the rename.
  std::string path = fmt::format("{}/.{}.XXXXXX", folder, kMetricsFileName);
  // mkostemp replaces the XXXXXX inside `path` itself, so the real name is known only from here
  // on; the exit cleanup and the rename below depend on that.
  base::Fd file(::mkostemp(path.data(), O_CLOEXEC));
  if (!file.Valid()) return fail("a temporary file cannot be made", errno);
  base::RemoveAtExit(path);
  const std::string temporary = std::filesystem::path(path).filename().string();
  auto undo = [&](const std::string& what) {
    // Saved before the removal, which may itself change errno.
    int err = errno;
    base::RemoveNow(path);
    return fail(what, err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round starts
    // at offset 4096 with 5904 left. An interrupted write is tried again from the same offset.
    ssize_t n = ::write(file.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return undo("the file cannot be written");
    done += static_cast<std::size_t>(n);
  }
  // The mode as promised whatever the umask, and the bytes on disk before the name points at them.
  if (::fchmod(file.Get(), 0644) != 0 || ::fsync(file.Get()) != 0) return undo("the file cannot be written");
  // Both names are relative to the open folder, so the rename stays within one directory, where it
  // replaces an existing file in a single step.
  if (::renameat(dir.Get(), temporary.c_str(), dir.Get(), kMetricsFileName) != 0)
    return undo("the file cannot be put in place");
  // Only after the rename has succeeded: until then the temporary file must still be removed if
  // the run ends.
  base::ForgetAtExit(path);
  return {};
}

}  // namespace vek::actions
