// `status`: the checkpoint as the cache and the engine see it, as text for a person, as JSON
// for a script or as Prometheus metrics (on standard output, or written for node_exporter's
// textfile collector); the exit status tells healthy (0), not installed (1) and degraded (2).

#include <ctime>
#include <memory>
#include <sstream>

#include "vek/actions/status.hpp"
#include "vek/actions/status_metrics.hpp"
#include "vek/base/exit.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/root.hpp"
#include "vek/terminal/service_table.hpp"
#include "vek/translator/translator.hpp"

namespace vek::cmd {

namespace {

// How long status waits for the engine: each call, and all of them together.
constexpr std::chrono::milliseconds kStatusEngineCall{10'000};
constexpr std::chrono::milliseconds kStatusEngineCalls{40'000};

}  // namespace
namespace {

struct StatusOptions {
  std::string Output = "text";
  std::string Textfile;  // the folder node_exporter's textfile collector reads
};

// "sha256:0123456789ab..." -> "0123456789ab": enough to tell images apart on a line.
std::string shortDigest(const std::string& digest) {
  std::string hex = digest.starts_with("sha256:") ? digest.substr(7) : digest;
  return hex.substr(0, 12);
}

void printNext(const actions::StatusReport& report, terminal::UI& ui) {
  std::vector<terminal::Value> values(report.NextArgs.begin(), report.NextArgs.end());
  values.emplace_back(terminal::WithInfoStyle());
  ui.Output(report.NextKey, std::move(values));
}

void printText(const actions::StatusReport& report, terminal::UI& ui) {
  ui.Output("statusHeading", terminal::WithHeaderStyle());
  ui.Output("");
  if (report.State == actions::Overall::NotInstalled) {
    ui.Output("statusNotInstalled", terminal::WithInfoStyle());
    printNext(report, ui);
    return;
  }
  if (report.State == actions::Overall::Unknown) {
    ui.Output("statusUnknown", report.Unknown, terminal::WithErrorStyle());
    printNext(report, ui);
    return;
  }
  if (!report.TunnelID.empty()) ui.Output("summaryStation", report.TunnelID, terminal::WithInfoStyle());
  if (report.Public) ui.Output("statusPublic", terminal::WithInfoStyle());
  if (report.Activated)
    ui.Output(*report.Activated ? "statusActivated" : "statusNotActivated", terminal::WithInfoStyle());
  ui.Output("statusVersions", report.InstallerVersion, report.StackVersion.empty() ? "-" : report.StackVersion,
            terminal::WithInfoStyle());
  if (report.Proxy.empty())
    ui.Output("statusNoProxy", terminal::WithInfoStyle());
  else
    ui.Output("statusProxy", report.Proxy, report.NoProxy.empty() ? "-" : report.NoProxy, terminal::WithInfoStyle());
  if (!report.EngineProxyDrift.empty())
    ui.Output("statusEngineProxyDrift", report.EngineProxyDrift, terminal::WithWarningStyle());
  ui.Output("statusNetwork", report.Network.empty() ? "-" : report.Network, report.Subnet.empty() ? "-" : report.Subnet,
            terminal::WithInfoStyle());
  if (!report.LastStep.empty()) ui.Output("statusLastStep", report.LastStep, terminal::WithInfoStyle());
  ui.Output("");

  if (!report.Services.empty()) {
    auto localizer = ui.GetLocalizer();
    std::string headings = localizer ? localizer->Lookup("statusTable") : "SERVICE|STATE|HEALTH|RESTARTS|UP FOR|IMAGE";
    std::vector<std::string> columns;
    for (auto column : base::Split(headings, '|')) columns.emplace_back(column);
    const bool swarm = report.Engine == runtime::EngineKind::Swarm;
    if (swarm) columns.insert(columns.begin() + 1, localizer ? localizer->Lookup("statusNodeColumn") : "NODE");
    std::vector<terminal::TableRow> rows;
    for (const auto& s : report.Services) {
      std::string image = s.Image;
      if (!s.Digest.empty()) image += "@" + shortDigest(s.Digest);
      std::vector<std::string> cells{s.Name,
                                     s.State,
                                     s.Health.empty() ? "-" : s.Health,
                                     std::to_string(s.Restarts),
                                     terminal::UpFor(s.UpSeconds.value_or(-1)),
                                     image,
                                     s.Problem};
      if (swarm) cells.insert(cells.begin() + 1, s.Node.empty() ? "-" : s.Node);
      rows.push_back({s.Problem.empty() ? terminal::RowMark::Ready : terminal::RowMark::Failed, std::move(cells)});
    }
    auto [out, err] = ui.OutputWriters();
    terminal::ServiceTable(out, std::move(columns), ui.Colored()).Draw(rows);
    ui.Output("");
  }
  // On a swarm: the nodes, and every service's running tasks against the desired ones.
  for (const auto& n : report.Nodes)
    ui.Output("statusSwarmNode", n.Hostname, n.Role, n.State,
              n.State == "ready" ? terminal::WithInfoStyle() : terminal::WithWarningStyle());
  for (const auto& s : report.StackServices)
    ui.Output("statusStackService", s.Name, s.Running, s.Desired,
              s.Running >= s.Desired ? terminal::WithInfoStyle() : terminal::WithWarningStyle());
  if (!report.Nodes.empty()) ui.Output("");
  int fine = 0;
  for (const auto& s : report.Services) fine += s.Problem.empty() ? 1 : 0;
  if (report.State == actions::Overall::Healthy) {
    ui.Output("statusHealthy", static_cast<int>(report.Services.size()), terminal::WithSuccessStyle());
    return;
  }
  ui.Output("statusDegraded", fine, static_cast<int>(report.Services.size()), terminal::WithWarningStyle());
  printNext(report, ui);
}

// The error as the operator reads it: the catalogue's words in the chosen language, and the
// particulars of the case after them.
std::string explained(terminal::UI& ui, const base::Error& error) {
  std::ostringstream text;
  auto [key, args] = base::CustomError(error);
  std::vector<terminal::Value> values(args.begin(), args.end());
  values.emplace_back(terminal::WithWriter(text));
  ui.Output(key, std::move(values));
  std::string said = base::TrimSpace(text.str());
  if (error.Cause()) said += ": " + error.Cause()->Text();
  return said;
}

// The report in the form asked for; its exit status.
int show(const actions::StatusReport& report, terminal::UI& ui, const StatusOptions& options) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (!options.Textfile.empty()) {
    // For a timer: the state is in the file, and only a file not written fails the run.
    auto wrote = actions::WriteMetricsFile(options.Textfile, actions::StatusMetrics(report, now));
    if (!wrote) {
      base::LogError("{}", wrote.error().Text());
      ui.Output(wrote.error().Text(), terminal::WithErrorStyle());
      return 1;
    }
    return 0;
  }
  if (options.Output == "prometheus") {
    ui.DataOut() << actions::StatusMetrics(report, now);
    ui.DataOut().flush();
  } else if (options.Output == "json") {
    ui.DataOut() << actions::StatusJSON(report) << '\n';
    ui.DataOut().flush();
  } else {
    printText(report, ui);
  }
  return actions::StatusCode(report.State);
}

Result runStatus(actions::Installer& installer, terminal::UI& ui, const StatusOptions& options) {
  auto report = actions::CollectStatus(installer);
  if (!report) {
    base::LogError("The status cannot be read: {}", report.error().Text());
    return std::unexpected(report.error());
  }
  if (int code = show(*report, ui, options); code != 0) throw base::Exit{code};
  return {};
}

}  // namespace

Command newStatusCmd(actions::Installer& installer, terminal::UI& ui) {
  auto options = std::make_shared<StatusOptions>();
  Command cmd{"status", "show the checkpoint's state",
              "Shows what is installed and how it runs, from the cache and the engine only: the station, the "
              "versions, every service with its state, health, restarts and image, the proxy (password masked), "
              "and what to do next when something is wrong. Exit status 0 healthy, 1 not installed, 2 degraded, "
              "3 unknown."};
  cmd.Example = R"(# What runs, and what to do when something is wrong
vek-installer status

# The same for a script (docs/status-v1.schema.json)
vek-installer status --output json

# For node_exporter's textfile collector, as the package's timer runs it
vek-installer status --textfile /var/lib/prometheus/node-exporter)";
  cmd.Manual =
      "Shows the station, the installer's and the checkpoint's versions, every service with its state, health, "
      "restarts, time up and image, the proxy (password masked), the network, the install's last step and what to "
      "do next when something is wrong; from the cache and the engine only. It takes no lock: it runs beside an "
      "install or update and never holds one up. Exit status 0 when the checkpoint is installed and healthy, 1 "
      "when none is installed, 2 when it is degraded, 3 when its state is unknown (the engine or the cache cannot be "
      "read; the reason is shown). With --output json the same as a "
      "JSON document (schema \"vek-installer/status/v1\") on standard output, every other line on standard error. "
      "With --output prometheus the state, each service's running and desired replicas, restarts and health, the "
      "versions, the time of the last install or update and whether the engine runs with the checkpoint's proxy, in "
      "Prometheus' text format (names prefixed vek_; no secret). --textfile DIR writes the same into "
      "DIR/vek_installer.prom for node_exporter's textfile collector (a temporary file in DIR renamed over it, mode "
      "0644), shows the other lines on standard error and exits 0 whenever the file was written, 1 when it could not "
      "be (the package's "
      "vek-installer-metrics.timer runs it every minute once enabled).";
  addOutputFlag(cmd, options->Output, {"text", "json", "prometheus"});
  cmd.Options.push_back({"textfile", "", OptionKind::Text, &options->Textfile,
                         "write the metrics into DIR/vek_installer.prom for node_exporter's textfile collector", false,
                         "", ValueHint::Folders});
  // Data for a program, or for a timer's journal: the other lines go to standard error.
  cmd.DataOutput = [options] { return options->Output != "text" || !options->Textfile.empty(); };
  // It looks beside any run, and tells an engine or a cache it cannot read as its own state.
  cmd.ReadOnly = true;
  cmd.EngineChecks = false;
  cmd.UnreadableCacheAllowed = true;
  // An engine that takes the connection and never answers makes the state unknown in time: the
  // timer's unit ends a run after 50 s, and a run it ends leaves the last file standing.
  cmd.EngineLimits = std::pair{kStatusEngineCall, kStatusEngineCalls};
  cmd.Run = [&installer, &ui, options](const std::vector<std::string>&) { return runStatus(installer, ui, *options); };
  // A run that cannot look at all says so as its state, never as "not installed".
  cmd.CannotStart = [&ui, options](const base::Error& why) {
    // Before the preparation no language was chosen: the operator reads English.
    if (!ui.GetLocalizer()) ui.SetLocalizer(translator::InitTranslator({"en"}).GetLocalizer("en"));
    return show(actions::UnknownStatus(explained(ui, why)), ui, *options);
  };
  return cmd;
}

}  // namespace vek::cmd
