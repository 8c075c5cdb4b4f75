#include "vek/actions/status.hpp"

#include <nlohmann/json.hpp>

#include "vek/actions/service_wait.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/logger.hpp"
#include "vek/runtime/engine_answer.hpp"
#include "vek/service/proxy.hpp"
#include "vek/translator/translator.hpp"

namespace vek::actions {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The registry digest of an image ("registry/name@sha256:..."), else its ID.
std::string digestOf(const runtime::EngineAPI& engine, const std::string& imageID) {
  if (imageID.empty()) return {};
  auto r = engine.Do("GET", "/images/" + imageID + "/json");
  if (!r || !r->Ok()) return imageID;
  auto image = json::parse(r->Body, nullptr, false);
  if (image.is_object() && image.contains("RepoDigests") && image["RepoDigests"].is_array())
    for (const auto& digest : image["RepoDigests"])
      if (digest.is_string()) {
        std::string text = digest.get<std::string>();
        auto at = text.find('@');
        return at == std::string::npos ? text : text.substr(at + 1);
      }
  return imageID;
}

// The first IPv4 or IPv6 subnet of a network, by name; empty when there is none or no network.
std::string subnetOf(const runtime::EngineAPI& engine, const std::string& network) {
  if (network.empty()) return {};
  auto r = engine.Do("GET", "/networks/" + network);
  if (!r || !r->Ok()) return {};
  auto answer = json::parse(r->Body, nullptr, false);
  if (!answer.is_object() || !answer.contains("IPAM") || !answer["IPAM"].is_object()) return {};
  const auto& config = answer["IPAM"].value("Config", json::array());
  if (!config.is_array()) return {};
  for (const auto& entry : config)
    if (entry.is_object() && entry.contains("Subnet") && entry["Subnet"].is_string()) return entry["Subnet"];
  return {};
}

void next(StatusReport& report, std::string key, std::vector<base::Arg> args = {}) {
  report.NextKey = std::move(key);
  report.NextArgs = std::move(args);
  report.Next = translator::English(report.NextKey, report.NextArgs);
}

}  // namespace

int StatusCode(Overall overall) {
  switch (overall) {
    case Overall::Healthy: return 0;
    case Overall::NotInstalled: return 1;
    case Overall::Degraded: return 2;
  }
  return 2;
}

const char* OverallName(Overall overall) {
  switch (overall) {
    case Overall::Healthy: return "healthy";
    case Overall::NotInstalled: return "not-installed";
    case Overall::Degraded: return "degraded";
  }
  return "degraded";
}

std::expected<StatusReport, base::Error> CollectStatus(Installer& installer) {
  StatusReport report;
  report.InstallerVersion = base::Get().Version;
  state::Cache record = installer.Cache ? installer.Cache->Get() : state::Cache{};
  report.TunnelID = record.TunnelID;
  report.Public = record.Public;
  if (record.Versions) report.StackVersion = record.Versions->Version;
  if (record.Proxy) {
    report.Proxy = service::MaskedURL(record.Proxy->GetURL());
    report.NoProxy = record.Proxy->NoProxy;
  }
  if (record.Install) {
    report.LastStep = record.Install->Step;
    report.Subnet = record.Install->Subnet;
    if (record.Install->Finished()) report.Activated = record.Install->Activated;
  }
  if (installer.Configuration && installer.Configuration->Docker && installer.Configuration->Docker->Network)
    report.Network = installer.Configuration->Docker->Network->Name;

  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto services = installer.Client->DescribeInStates(std::nullopt, {});
  if (!services) return std::unexpected(services.error());
  auto engine = installer.Client->GetClient();
  if (auto subnet = subnetOf(*engine, report.Network); !subnet.empty()) report.Subnet = subnet;

  const auto now = std::chrono::system_clock::now();
  // One look, as the wait's: a service is fine when it runs (healthy where it has a check) or
  // is a one-shot that did its work.
  const WaitOptions look{std::chrono::seconds(0), std::chrono::seconds(1)};
  bool problems = false;
  for (const auto& s : *services) {
    ServiceStatus one{s.Name, s.State, s.Health, s.RestartCount, std::nullopt, s.Image, digestOf(*engine, s.ImageID),
                      ""};
    if (s.State == "running" && s.StartedAt != std::chrono::system_clock::time_point{})
      one.UpSeconds =
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - s.StartedAt).count());
    one.Node = s.Node;
    Judgement judged = Judge(s, s.RestartCount, now, look);
    if (judged.State != Readiness::Ready) {
      // Whether the engine will start it again is not for a snapshot to say.
      one.Problem = judged.Key == "waitExitedToRestart" ? "exited with code " + std::to_string(s.ExitCode) : judged.Why;
      problems = true;
    }
    report.Services.push_back(std::move(one));
  }

  report.Engine = installer.Engine;
  if (auto* swarm = dynamic_cast<runtime::Swarm*>(installer.Client.get())) {
    auto nodes = swarm->Nodes(std::nullopt);
    if (!nodes) return std::unexpected(nodes.error());
    report.Nodes = std::move(*nodes);
    auto stack = swarm->Services(std::nullopt);
    if (!stack) return std::unexpected(stack.error());
    report.StackServices = std::move(*stack);
    for (const auto& service : report.StackServices) problems = problems || service.Running < service.Desired;
  }

  bool installed = !record.TunnelID.empty() || record.Public || record.Install || !report.Services.empty();
  if (!installed) {
    report.State = Overall::NotInstalled;
    next(report, "statusNextInstall");
  } else if (record.Install && record.Install->Resumable()) {
    report.State = Overall::Degraded;
    next(report, "nextContinue", {std::string("install")});
  } else if (report.Services.empty()) {
    report.State = Overall::Degraded;
    next(report, "statusNextStart");
  } else if (problems) {
    report.State = Overall::Degraded;
    next(report, "statusNextServices");
  } else {
    report.State = Overall::Healthy;
  }
  base::LogInfo("Status: {}, {} services", OverallName(report.State), report.Services.size());
  return report;
}

std::string StatusJSON(const StatusReport& report) {
  auto textOrNull = [](const std::string& text) { return text.empty() ? ordered_json(nullptr) : ordered_json(text); };
  ordered_json j = ordered_json::object();
  j["schema"] = "vek-installer/status/v1";
  j["state"] = OverallName(report.State);
  j["exitStatus"] = StatusCode(report.State);
  j["installer"] = {{"version", report.InstallerVersion}};
  j["stack"] = {{"version", textOrNull(report.StackVersion)}};
  j["station"] = {{"tunnelID", textOrNull(report.TunnelID)},
                  {"public", report.Public},
                  {"activated", report.Activated ? ordered_json(*report.Activated) : ordered_json(nullptr)}};
  j["proxy"] =
      report.Proxy.empty() ? ordered_json(nullptr) : ordered_json{{"url", report.Proxy}, {"noProxy", report.NoProxy}};
  j["network"] = {{"name", textOrNull(report.Network)}, {"subnet", textOrNull(report.Subnet)}};
  j["lastStep"] = textOrNull(report.LastStep);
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
  j["engine"] = report.Engine;
  if (report.Engine == "swarm") {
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
  return j.dump(2);
}

}  // namespace vek::actions
