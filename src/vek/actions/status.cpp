/*
 * Builds a snapshot of the station's state and turns it into one verdict, an exit code and a JSON
 * document. The cached record is read first, then the engine's containers are judged one by one
 * and compared with what the stored values would run, and a swarm's nodes and service counts are
 * added. These steps fill a shared report and a small set of facts; the facts alone decide the
 * overall state and the advice on what to do next. When the cache or the engine cannot be read,
 * the state becomes unknown instead of the collection failing with an error.
 */
#include "vek/actions/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vek/actions/deployer.hpp"
#include "vek/actions/engine_settings.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/actions/service_wait.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/logger.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/engine_answer.hpp"
#include "vek/service/proxy.hpp"
#include "vek/translator/translator.hpp"

namespace vek::actions {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The first IPv4 or IPv6 subnet of a network, by name; empty when there is none or no network.
std::string subnetOf(runtime::IClient& client, const std::string& network) {
  // A failed inspection, an absent network and one without subnets give the same empty text, which
  // lets the caller keep the subnet from its record.
  if (network.empty()) return {};
  auto facts = client.InspectNetwork(std::nullopt, network);
  if (!facts || !*facts || (*facts)->Subnets.empty()) return {};
  return (*facts)->Subnets.front();
}

// The containers the stored values run on one engine, by the names the engine's list gives
// them ("cbot", "cbot-2", ...): the values rendered in memory as start would render them, the
// services of the profile in use with their replicas (read from the rendered .env where the
// document takes them from it). Nothing when no values are stored or they do not render.
std::optional<Rendered> renderStored(Installer& installer, const state::Cache& record) {
  // A station without usable stored values has nothing to compare with, which is no error: the
  // callers then skip the comparison.
  if (!record.Values || !record.Values->is_object() || !installer.Application) return std::nullopt;
  std::ostringstream ignored;
  auto rendered = renderDeployment(installer, *record.Values, RenderInputs{record.Public, record.DNSIP}, ignored);
  if (!rendered) return std::nullopt;
  return std::move(*rendered);
}

// Works from the rendered text, not from the engine: the .env lines are read into a map, services
// outside the profile are dropped, and each remaining one is expanded to its container names. No
// value means that nothing can be expected, which differs from an empty list.
std::optional<std::vector<std::string>> expectedContainers(const Rendered* rendered, const state::Cache& record) {
  if (!rendered) return std::nullopt;
  auto document = deploy::ParseYAML(rendered->Compose);
  if (!document || !document->contains("services") || !(*document)["services"].is_object()) return std::nullopt;
  std::map<std::string, std::string> env;
  std::istringstream lines(rendered->Env);
  for (std::string line; std::getline(lines, line);) {
    // Split at the first equals sign, so a value may hold more of them: A=b=c gives the name A and
    // the value b=c.
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    std::string value = line.substr(eq + 1);
    // Only a matching pair of quotes is taken off; the size test keeps a lone quote from counting
    // as both ends.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    env[line.substr(0, eq)] = value;
  }
  const std::string profile = runtime::ProfileFor(record.Public);
  std::vector<std::string> names;
  for (const auto& [name, service] : (*document)["services"].items()) {
    if (!service.is_object()) continue;
    // A service with no profiles, or an empty list of them, belongs to every profile; one that
    // names some must name the profile in use.
    if (auto profiles = service.find("profiles");
        profiles != service.end() && profiles->is_array() && !profiles->empty() &&
        std::find(profiles->begin(), profiles->end(), profile) == profiles->end())
      continue;
    // A service that says nothing about replicas runs once.
    long replicas = 1;
    if (const auto* deploy = deploy::FindKey(service, "deploy")) {
      if (const auto* count = deploy::FindKey(*deploy, "replicas")) {
        // Numbers pass through double, so 2 and 2.0 both give 2; a value that is neither text nor
        // number counts as 1.
        std::string text = count->is_string()   ? count->get<std::string>()
                           : count->is_number() ? std::to_string(static_cast<long>(count->get<double>()))
                                                : "1";
        // Two characters are cut in front and one behind: the four characters of ${N} leave N. A
        // name the map does not hold gives an empty text, which strtol reads as 0, so no container
        // is expected.
        if (text.starts_with("${") && text.ends_with("}")) text = env[text.substr(2, text.size() - 3)];
        replicas = std::strtol(text.c_str(), nullptr, 10);
      }
    }
    // The first container carries the bare name and numbering starts at 2: three replicas of cbot
    // give cbot, cbot-2 and cbot-3, and 0 gives none.
    for (long i = 1; i <= replicas; ++i) names.push_back(i == 1 ? name : fmt::format("{}-{}", name, i));
  }
  return names;
}

// The key and arguments are moved into the report first, and the English text is made from the
// report's fields, since the parameters are empty shells by then.
void next(StatusReport& report, std::string key, std::vector<base::Arg> args = {}) {
  report.NextKey = std::move(key);
  report.NextArgs = std::move(args);
  report.Next = translator::English(report.NextKey, report.NextArgs);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new state is left out; the return after
// it covers a value outside the enumeration.
int StatusCode(Overall overall) {
  switch (overall) {
    case Overall::Healthy: return 0;
    case Overall::NotInstalled: return 1;
    case Overall::Degraded: return 2;
    case Overall::Unknown: return 3;
  }
  return 3;
}

// These words go into the JSON document and the log, so changing one changes what a reader of the
// output has to match.
const char* OverallName(Overall overall) {
  switch (overall) {
    case Overall::Healthy: return "healthy";
    case Overall::NotInstalled: return "not-installed";
    case Overall::Degraded: return "degraded";
    case Overall::Unknown: return "unknown";
  }
  return "unknown";
}

// Needs neither a cache nor an engine, so it can be used when nothing else could be set up.
StatusReport UnknownStatus(const std::string& why) {
  StatusReport report;
  report.InstallerVersion = base::Get().Version;
  report.State = Overall::Unknown;
  report.Unknown = why;
  next(report, "statusNextUnknown");
  base::LogWarning("Status unknown: {}", why);
  return report;
}

// The first test that holds decides, so the order is the priority: with both a service problem and
// drift, the advice is about the services. An unfinished change comes before what the containers
// look like, since it may well be the cause.
StatusVerdict JudgeStatus(const StatusFacts& facts) {
  if (!facts.Installed) return StatusVerdict{Overall::NotInstalled, "statusNextInstall", {}};
  // Tested ahead of the general case below, which would otherwise take a pending uninstall for an
  // ordinary interrupted change.
  if (facts.Changing == state::kUninstallPending)
    return StatusVerdict{Overall::Degraded, "statusNextUninstallPending", {}};
  if (!facts.Changing.empty())
    return StatusVerdict{Overall::Degraded, "statusNextInterrupted", {facts.Changing, facts.Changing}};
  // Stands before the test for no services: an install that stopped before its containers were
  // made should be continued, not started.
  if (facts.Resumable) return StatusVerdict{Overall::Degraded, "nextContinue", {std::string("install")}};
  if (facts.NoServices) return StatusVerdict{Overall::Degraded, "statusNextStart", {}};
  if (facts.Problems) return StatusVerdict{Overall::Degraded, "statusNextServices", {}};
  if (facts.EngineDrift) return StatusVerdict{Overall::Degraded, "statusNextEngineProxy", {}};
  if (facts.Drift) return StatusVerdict{Overall::Degraded, "statusNextDrift", {}};
  return StatusVerdict{Overall::Healthy, "", {}};
}

namespace {

// What the cache and the configuration say, before the engine is asked; and the engine's
// proxy, judged as the proxy command decides it (a restart it would make is drift, and running
// it mends what is reported).
void readRecord(Installer& installer, const state::Cache& record, StatusReport& report) {
  report.InstallerVersion = base::Get().Version;
  report.TunnelID = record.TunnelID;
  report.Public = record.Public;
  if (record.Versions) report.StackVersion = record.Versions->Version;
  report.Deployed = record.Deployed;
  if (record.Proxy) {
    // The report is printed and logged, so the URL goes in by way of MaskedURL and not as the
    // record holds it.
    report.Proxy = service::MaskedURL(record.Proxy->GetURL());
    report.NoProxy = record.Proxy->NoProxy;
  }
  if (record.Install) {
    report.LastStep = record.Install->Step;
    report.Subnet = record.Install->Subnet;
    // The last step and the subnet are reported for an unfinished install too, but the activation
    // only once the install is finished.
    if (record.Install->Finished()) report.Activated = record.Install->Activated;
  }
  if (installer.Configuration) report.Network = installer.Configuration->NetworkName();
  report.Engine = installer.Engine;
  // Drift can be judged only against a recorded proxy with a URL, and needs both the engine and
  // the configuration; otherwise the field stays empty, which reads as no drift.
  if (record.Proxy && !record.Proxy->GetURL().empty() && installer.Client && installer.Configuration)
    report.EngineProxyDrift = EngineDrift(DecideEngineSettings(
        installer, false, "", runtime::EngineProxy{record.Proxy->GetURL(), record.Proxy->NoProxy}));
}

// Each container at one look, as the wait's: fine when it runs (healthy where it has a check)
// or is a one-shot that did its work. True when one is not.
bool judgeServices(Installer& installer, const std::vector<runtime::ContainerState>& services, StatusReport& report) {
  const auto now = std::chrono::system_clock::now();
  // Settle is 0, so a container just started need not prove itself. The limit is 1 only because it
  // must not be 0: Judge would then take its single-look branch, which ignores health and fails a
  // one-shot that exited with 0. Nothing waits for that second.
  const WaitOptions look{std::chrono::seconds(0), std::chrono::seconds(1)};
  bool problems = false;
  for (const auto& s : services) {
    // The values are matched to the fields by position, so their order here must follow the
    // declaration of ServiceStatus.
    ServiceStatus one{s.Name,
                      s.State,
                      s.Health,
                      s.RestartCount,
                      std::nullopt,
                      s.Image,
                      installer.Client->ImageDigest(std::nullopt, s.ImageID),
                      ""};
    // A container that is not running, or has no start time, keeps an empty time up. The start
    // time is the engine's and now is this host's, so a difference between the clocks could make
    // the result negative; it is held at 0.
    if (s.State == "running" && s.StartedAt != std::chrono::system_clock::time_point{})
      one.UpSeconds =
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - s.StartedAt).count());
    one.Node = s.Node;
    // The present restart count is passed as the earlier one, so the difference is 0 and old
    // restarts do not look like a crash loop: a container restarted 12 times last month is judged
    // by its state today.
    Judgement judged = Judge(s, s.RestartCount, now, look);
    // Waiting counts as a problem as much as Failed does, since a snapshot has no later look in
    // which it could come right.
    if (judged.State != Readiness::Ready) {
      // Whether the engine will start it again is not for a snapshot to say.
      one.Problem = judged.Key == "waitExitedToRestart" ? "exited with code " + std::to_string(s.ExitCode) : judged.Why;
      problems = true;
    }
    report.Services.push_back(std::move(one));
  }
  return problems;
}

ServiceStatus missingService(const std::string& name, const char* why) {
  ServiceStatus missing;
  missing.Name = name;
  missing.State = "missing";
  missing.Problem = why;
  return missing;
}

// The services against what the stored values run, by the same plan the commands make: a
// container that is gone altogether (removed by hand, never made) is missing, not fine for being
// absent; one made from other settings (an image or a variable changed by hand, a run that
// stopped half-way) is drift. Sets `problems` for a missing one; true for drift.
bool judgeAgainstStored(Installer& installer, const state::Cache& record,
                        const std::vector<runtime::ContainerState>& services, StatusReport& report, bool& problems) {
  // Chooses how a missing service is found: by container name on one engine, by the plan's create
  // steps on a swarm.
  const bool compose = installer.Deploy->RunsComposeContainers();
  auto stored = renderStored(installer, record);
  // On one engine, by the containers' names; a swarm's stack services are weighed below.
  if (auto expected = compose ? expectedContainers(stored ? &*stored : nullptr, record) : std::nullopt)
    for (const auto& name : *expected)
      if (std::none_of(services.begin(), services.end(), [&](const auto& s) { return s.Name == name; })) {
        report.Services.push_back(missingService(name, "no container, though the stored values run one"));
        problems = true;
      }
  // The plan is used only for the steps it lists. If planning fails, the warning is logged and the
  // steps listed so far still count. Without stored values the plan stays empty and no drift is
  // found.
  Plan plan{"status"};
  auto judged = stored ? installer.Deploy->PlanServices(installer, stored->Values, stored->Env, stored->Compose,
                                                        {runtime::ProfileFor(record.Public)}, {}, plan)
                       : std::expected<void, base::Error>{};
  if (!judged) base::LogWarning("The services cannot be compared with the stored values: {}", judged.error().Text());
  bool drift = false;
  for (const auto& step : plan.Steps) {
    // For compose containers a create step is passed over here, because the comparison by name
    // above has already reported the gap.
    if (!compose && step.Action == "create") {
      report.Services.push_back(
          missingService(step.Subject, "no service in the stack, though the stored values run one"));
      problems = true;
      continue;
    }
    if (step.Action != "recreate" && step.Action != "update") continue;
    // A problem found by looking at the container itself is kept, as it says more than a
    // difference in settings. The step counts as drift either way.
    for (auto& one : report.Services)
      if (one.Name == step.Subject && one.Problem.empty()) one.Problem = "differs from the stored values: " + step.Why;
    drift = true;
  }
  return drift;
}

}  // namespace

// Each step builds on the one before: the record gives the network name for the subnet, and the
// rows made from the engine's list are then annotated or added to by the comparison with the
// stored values. The overall state is judged last, when the facts are complete.
std::expected<StatusReport, base::Error> CollectStatus(Installer& installer) {
  StatusReport report;
  state::Cache record = installer.Cache ? installer.Cache->Get() : state::Cache{};
  // Runs before the early returns, so that a report of an unknown state still shows what the
  // record says.
  readRecord(installer, record, report);
  auto unknown = [&report](const std::string& why) {
    StatusReport cannotLook = UnknownStatus(why);
    report.State = cannotLook.State;
    report.Unknown = cannotLook.Unknown;
    report.NextKey = cannotLook.NextKey;
    report.NextArgs = cannotLook.NextArgs;
    return report;
  };
  if (installer.Cache && installer.Cache->Unreadable()) return unknown(installer.Cache->Unreadable()->Text());
  if (!installer.Client) return unknown(installer.ClientError);
  auto services = installer.Client->DescribeInStates(std::nullopt, {});
  if (!services) return unknown("the engine cannot be asked: " + services.error().Text());
  // The subnet the engine reports replaces the recorded one; an empty answer leaves the record's
  // in place.
  if (auto subnet = subnetOf(*installer.Client, report.Network); !subnet.empty()) report.Subnet = subnet;

  StatusFacts facts;
  // Must come before the comparison below, which looks up the rows added here and may raise
  // Problems but does not clear it.
  facts.Problems = judgeServices(installer, *services, report);
  // None at all is a stopped checkpoint, not one missing every container.
  if (!services->empty()) facts.Drift = judgeAgainstStored(installer, record, *services, report, facts.Problems);
  auto topology = installer.Client->ReadTopology(std::nullopt);
  if (!topology) return unknown(topology.error().Text());
  // Without a topology the node and service lists stay empty, and the running counts play no part
  // in the verdict.
  if (*topology) {
    report.Nodes = std::move((*topology)->Nodes);
    report.StackServices = std::move((*topology)->Services);
    // One short service is enough: 2 running of 3 desired is a problem, even when each container
    // listed is fine.
    for (const auto& service : report.StackServices)
      facts.Problems = facts.Problems || service.Running < service.Desired;
  }

  // Any trace counts as installed: a tunnel ID, the public flag, an install record or a container
  // on the engine. This keeps leftovers from being reported as a clean host.
  facts.Installed = !record.TunnelID.empty() || record.Public || record.Install || !report.Services.empty();
  facts.Changing = record.Changing;
  facts.Resumable = record.Install && record.Install->Resumable();
  facts.NoServices = report.Services.empty();
  facts.EngineDrift = !report.EngineProxyDrift.empty();
  auto verdict = JudgeStatus(facts);
  report.State = verdict.State;
  // A healthy verdict has no key, so Next stays empty and the JSON shows null.
  if (!verdict.NextKey.empty()) next(report, verdict.NextKey, verdict.NextArgs);
  base::LogInfo("Status: {}, {} services", OverallName(report.State), report.Services.size());
  return report;
}

// The ordered JSON type keeps the keys in the order they are set here, so moving a line moves its
// key in the output.
std::string StatusJSON(const StatusReport& report) {
  // An empty text is written as null, so a reader can tell that a value is not known without
  // comparing with an empty string.
  auto textOrNull = [](const std::string& text) { return text.empty() ? ordered_json(nullptr) : ordered_json(text); };
  ordered_json j = ordered_json::object();
  j["schema"] = "vek-installer/status/v1";
  j["state"] = OverallName(report.State);
  j["exitStatus"] = StatusCode(report.State);
  // The double braces matter: the library turns a list of pairs that each begin with a string into
  // an object, here one with a single key.
  j["installer"] = {{"version", report.InstallerVersion}};
  j["stack"] = {{"version", textOrNull(report.StackVersion)}};
  j["station"] = {{"tunnelID", textOrNull(report.TunnelID)},
                  {"public", report.Public},
                  {"activated", report.Activated ? ordered_json(*report.Activated) : ordered_json(nullptr)}};
  j["proxy"] = report.Proxy.empty() ? ordered_json(nullptr)
                                    : ordered_json{{"url", report.Proxy},
                                                   {"noProxy", report.NoProxy},
                                                   {"engineDrift", textOrNull(report.EngineProxyDrift)}};
  j["network"] = {{"name", textOrNull(report.Network)}, {"subnet", textOrNull(report.Subnet)}};
  j["lastStep"] = textOrNull(report.LastStep);
  // Set to an array before the loop, so that a report without services gives [] and not null.
  j["services"] = ordered_json::array();
  for (const auto& s : report.Services) {
    j["services"].push_back({{"name", s.Name},
                             {"state", s.State},
                             {"health", textOrNull(s.Health)},
                             {"restarts", s.Restarts},
                             {"upSeconds", s.UpSeconds ? ordered_json(*s.UpSeconds) : ordered_json(nullptr)},
                             {"image", s.Image},
                             {"digest", textOrNull(s.Digest)},
                             {"problem", textOrNull(s.Problem)},
                             {"node", textOrNull(s.Node)}});
  }
  j["engine"] = runtime::EngineName(report.Engine);
  // Decided by the kind of engine and not by the lists, so a swarm whose lists are empty still
  // gets its object with two empty arrays.
  if (report.Engine == runtime::EngineKind::Swarm) {
    ordered_json nodes = ordered_json::array(), services = ordered_json::array();
    for (const auto& n : report.Nodes)
      nodes.push_back({{"id", n.ID}, {"hostname", n.Hostname}, {"role", n.Role}, {"state", n.State}});
    for (const auto& s : report.StackServices)
      services.push_back({{"name", s.Name}, {"running", s.Running}, {"desired", s.Desired}});
    j["swarm"] = {{"nodes", nodes}, {"services", services}};
  } else {
    j["swarm"] = nullptr;
  }
  j["next"] = textOrNull(report.Next);
  j["unknown"] = textOrNull(report.Unknown);
  // An engine's text need not be UTF-8 (a container's name, an image reference): replaced, never
  // thrown on.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace vek::actions
