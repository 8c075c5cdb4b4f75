/*
 * Inspects the host, its engine and its network and gives each point a verdict, with a remedy
 * where there is one. The helpers report trouble as a verdict, not as an error, so one bad result
 * does not stop the rest; RunHostChecks calls them in order and collects the list. Texts travel as
 * catalogue keys with arguments and are put into English for the log and the JSON. Ready and
 * ChecksJSON work on the finished list alone.
 */
#include "vek/actions/host_check.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "vek/actions/image_room.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/base/files.hpp"
#include "vek/base/format.hpp"
#include "vek/base/host_probes.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/runtime/daemon.hpp"
#include "vek/runtime/data_root.hpp"
#include "vek/runtime/engine_answer.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/registry_login.hpp"
#include "vek/translator/translator.hpp"

namespace vek::actions {
namespace {

using json = nlohmann::json;

// What a checkpoint's agents need at the least.
constexpr int kMinimumCores = 2;
// Starting from a 64-bit 4 keeps the product, 4294967296, from overflowing an int.
constexpr std::uint64_t kMinimumMemory = std::uint64_t{4} * 1024 * 1024 * 1024;
// The clock may be off this much before TLS and the service's tokens suffer.
constexpr long long kClockWarn = 60, kClockFail = 300;

CheckResult result(std::string name, Verdict verdict, Message detail, Message remedy = {}) {
  return {std::move(name), verdict, std::move(detail), std::move(remedy)};
}

Message failedWith(const std::string& text) { return {"checkFailedWith", {text}}; }

CheckResult kernel(const Installer& installer) {
  // The file cgroup.controllers stands at this root only under the unified hierarchy, so its
  // presence tells v2 from v1. Version 1 is a warning, not a failure.
  bool v2 = base::FolderOrFileExists("/sys/fs/cgroup/cgroup.controllers");
  Message found{"checkKernelFound", {installer.Host.Kernel, installer.Host.KernelFullVersion, v2 ? "v2" : "v1"}};
  if (v2) return result("kernel", Verdict::Pass, found);
  return result("kernel", Verdict::Warn, found, {"remedyCgroup", {}});
}

CheckResult engine(const Installer& installer) {
  if (!installer.Client)
    return result("engine", Verdict::Fail, failedWith(installer.ClientError), {"remedyEngine", {}});
  // A client may exist while the engine does not answer, so the engine is asked for its version,
  // with ten seconds to reply. A field left empty in the answer shows as "?" and still passes.
  auto found = runtime::ReadEngineVersion(*installer.Client->GetClient(),
                                          std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!found) return result("engine", Verdict::Fail, failedWith(found.error().Text()), {"remedyEngine", {}});
  auto known = [](const std::string& text) { return text.empty() ? std::string("?") : text; };
  return result("engine", Verdict::Pass, {"checkEngineFound", {known(found->Version), known(found->ApiVersion)}});
}

CheckResult compose(const Installer& installer) {
  auto version = runtime::ReadComposeVersion(installer.RunCommand);
  if (!version) return result("compose", Verdict::Fail, failedWith(version.error().Text()), {"remedyCompose", {}});
  return result("compose", Verdict::Pass, {"checkComposeFound", {*version}});
}

// A host that is too small gets a warning and stays ready. Both limits are inclusive: 2 cores with
// exactly 4 GiB pass, 1 core with 16 GiB warns.
CheckResult resources(const Installer& installer) {
  std::uint64_t memory = base::MemoryTotal();
  Message found{"checkResourcesFound", {installer.Host.NumberOfCores, base::ByteSize(memory)}};
  if (installer.Host.NumberOfCores >= kMinimumCores && memory >= kMinimumMemory)
    return result("resources", Verdict::Pass, found);
  return result("resources", Verdict::Warn, found,
                {"remedyResources", {kMinimumCores, base::ByteSize(kMinimumMemory)}});
}

// Needs installer.Client, so RunHostChecks calls this only after the engine check has passed.
// Whatever keeps the room from being measured is a warning; only a measured shortfall fails.
CheckResult disk(Installer& installer) {
  // The verdict install gives: the same images, the browsers' among them.
  auto missing = runtime::MissingImages(ImagesBeforeEnrolment(installer, installer.Application->Values),
                                        *installer.Client->GetClient());
  if (!missing) return result("disk", Verdict::Warn, failedWith(missing.error().Text()));
  auto room = MeasureRoom(installer, *missing);
  if (!room) return result("disk", Verdict::Warn, failedWith(room.error().Text()));
  if (!room->FreeUnknown.empty()) return result("disk", Verdict::Warn, failedWith(room->FreeUnknown));
  Message found{"checkDiskFound",
                {base::ByteSize(room->Free), room->DataRoot, base::ByteSize(room->Needed), room->Missing}};
  if (room->Free >= room->Needed) return result("disk", Verdict::Pass, found);
  return result("disk", Verdict::Fail, found, {"remedyDisk", {}});
}

// Reads the time from the Date header of the service's answer. No answer, no header or one that
// cannot be read gives a warning, because the clock is then unknown rather than wrong.
CheckResult clock(const Installer& installer) {
  const std::string& url = installer.Configuration->General->VEKURL;
  auto r = installer.HTTPClient->GET(installer.HTTPClient->DeadlineFromNow(), url, {});
  if (!r) return result("clock", Verdict::Warn, {"checkClockUnknown", {}});
  auto date = r->Header.find("Date");
  auto seconds = date == r->Header.end() ? std::nullopt : base::ClockSkew(date->second);
  if (!seconds) return result("clock", Verdict::Warn, {"checkClockUnknown", {}});
  // A slow clock counts like a fast one. Up to 60 seconds passes, up to 300 warns and more fails,
  // so -120 becomes 120 and warns.
  long long off = *seconds < 0 ? -*seconds : *seconds;
  Message found{"checkClockFound", {off}};
  if (off <= kClockWarn) return result("clock", Verdict::Pass, found);
  return result("clock", off > kClockFail ? Verdict::Fail : Verdict::Warn, found, {"remedyClock", {}});
}

// The service's endpoints; the registry's only when the images come from it.
std::vector<std::string> endpoints(const Installer& installer, bool registry) {
  const auto& general = *installer.Configuration->General;
  // The registry is recognised by the address of its field, not by its text: when VEKURL holds the
  // same URL, that URL stays in even without the registry. Empty and repeated URLs are left out.
  std::vector<std::string> urls;
  for (const auto* url : {&general.VEKURL, &general.RegistryURL, &general.AsyncURL})
    if (!url->empty() && (registry || url != &general.RegistryURL) &&
        std::find(urls.begin(), urls.end(), *url) == urls.end())
      urls.push_back(*url);
  return urls;
}

std::vector<CheckResult> names(const Installer& installer, bool proxied, bool registry) {
  std::vector<CheckResult> out;
  std::set<std::string> seen;
  for (const auto& url : endpoints(installer, registry)) {
    std::string host = base::HostOf(url);
    // The second member of insert's result tells whether the host is new, so two URLs on one host
    // give one result.
    if (host.empty() || !seen.insert(host).second) continue;
    auto address = base::ResolveName(host);
    if (!address) {
      // Behind a proxy the proxy resolves the name; this host need not.
      out.push_back(result("dns", proxied ? Verdict::Warn : Verdict::Fail,
                           failedWith(host + ": " + address.error().Text()), {"remedyDNS", {host}}));
      continue;
    }
    out.push_back(result("dns", Verdict::Pass, {"checkDNSFound", {host, *address}}));
  }
  return out;
}

std::vector<CheckResult> connections(const Installer& installer, bool registry) {
  std::vector<CheckResult> out;
  for (const auto& url : endpoints(installer, registry)) {
    auto r = installer.HTTPClient->GET(installer.HTTPClient->DeadlineFromNow(), url, {});
    // An answer proves that name, proxy and TLS work, so the status code is shown but not judged.
    if (r) {
      out.push_back(result("endpoint", Verdict::Pass, {"checkEndpointFound", {url, static_cast<int>(r->StatusCode)}}));
      continue;
    }
    // libcurl's words tell the proxy's refusal, a refused certificate and a failed connection apart.
    std::string text = r.error().Text();
    std::string host = base::HostOf(url);
    // This remedy stands unless the text names something more specific, and the first match wins.
    // Searching for "roxy" finds both "Proxy" and "proxy".
    Message remedy{"remedyConnect", {host}};
    if (text.find("resolve") != std::string::npos)
      remedy = {"remedyDNS", {host}};
    else if (text.find("CONNECT") != std::string::npos || text.find("roxy") != std::string::npos)
      remedy = {"remedyProxyRefused", {host}};
    else if (text.find("SSL") != std::string::npos || text.find("certificate") != std::string::npos)
      remedy = {"remedyTLS", {host}};
    out.push_back(result("endpoint", Verdict::Fail, failedWith(text), remedy));
  }
  return out;
}

CheckResult login(const Installer& installer) {
  const std::string& registry = installer.Configuration->General->RegistryURL;
  auto credentials = runtime::RegistryCredentials::FromEnv(installer.ProcessEnv);
  auto checked = service::CheckRegistryLogin(*installer.HTTPClient, installer.HTTPClient->DeadlineFromNow(), registry,
                                             credentials.Username, credentials.Password);
  if (!checked) return result("registry-login", Verdict::Warn, failedWith(checked.error().Text()));
  // Only a plain refusal fails. An inconclusive answer leaves the switch and becomes a warning,
  // like a check that could not be made.
  switch (*checked) {
    case service::Login::Accepted:
      return result("registry-login", Verdict::Pass, {"checkLoginAccepted", {registry, credentials.Username}});
    case service::Login::Refused:
      return result("registry-login", Verdict::Fail, {"checkLoginRefused", {registry, credentials.Username}},
                    {"remedyLogin", {}});
    case service::Login::Inconclusive: break;
  }
  return result("registry-login", Verdict::Warn, {"checkLoginUnknown", {registry}});
}

CheckResult daemonSettings(const Installer& installer, bool forInstall) {
  const std::string file = std::string(runtime::kDockerConfigFolder) + "/daemon.json";
  if (!base::FolderOrFileExists(file)) return result("daemon-json", Verdict::Pass, {"checkDaemonNone", {file}});
  // With --validate dockerd judges the file and exits without starting an engine; when it refuses,
  // its own words become the detail.
  auto r = installer.RunCommand({"dockerd", "--validate", "--config-file", file});
  if (r.Ok()) return result("daemon-json", Verdict::Pass, {"checkDaemonValid", {file}});
  // No dockerd here, or one older than --validate (23.0): nothing to tell. install then says nothing.
  if (r.Output.empty() || r.Output.find("unknown flag") != std::string::npos)
    return result("daemon-json", forInstall ? Verdict::Pass : Verdict::Warn, {"checkDaemonUnchecked", {file}});
  // Newlines at the end are cut so that the remedy follows on the same line in the log.
  std::string why = r.Output;
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return result("daemon-json", Verdict::Fail, failedWith(why), {"remedyDaemon", {file}});
}

CheckResult subnet(const Installer& installer, const std::string& wanted) {
  if (wanted.empty()) return result("subnet", Verdict::Pass, {"checkSubnetNone", {}});
  // The same rule as the install's network decision, which refuses it.
  if (!ValidSubnet(wanted))
    return result("subnet", Verdict::Fail, {"checkSubnetInvalid", {wanted}}, {"remedySubnet", {}});
  std::vector<std::pair<std::string, std::string>> taken;  // range, what holds it
  const std::string own = installer.Configuration->NetworkName();
  // The checkpoint's own network is reused by an install: neither it nor its bridge's route is
  // in the way, and a subnet it has already is the one asked for.
  std::string ownBridge;
  std::vector<std::string> ownSubnets;
  if (installer.Client && !own.empty()) {
    if (auto found = installer.Client->InspectNetwork(std::nullopt, own); found && *found) {
      // Docker names a bridge network's interface "br-" plus the first twelve characters of the
      // network's ID unless told otherwise, which lets its route be recognised below.
      ownBridge = "br-" + (*found)->Id.substr(0, 12);
      ownSubnets = (*found)->Subnets;
    }
  }
  if (std::find(ownSubnets.begin(), ownSubnets.end(), wanted) != ownSubnets.end())
    return result("subnet", Verdict::Pass, {"checkSubnetFree", {wanted}});
  for (const auto& [route, iface] : base::IPv4Routes())
    if (iface != ownBridge) taken.emplace_back(route, "a route of this host");
  if (installer.Client)
    if (auto networks = installer.Client->ListNetworks(std::nullopt))
      for (const auto& network : *networks)
        if (network.Name != own)
          for (const auto& range : network.Subnets) taken.emplace_back(range, "the network " + network.Name);
  // The first overlap ends the search. Routes were added before networks, so a bridge network
  // whose range is also a route here is reported as the route.
  for (const auto& [range, holder] : taken)
    if (SubnetsOverlap(wanted, range))
      return result("subnet", Verdict::Fail, {"checkSubnetOverlap", {wanted, range, holder}}, {"remedySubnet", {}});
  return result("subnet", Verdict::Pass, {"checkSubnetFree", {wanted}});
}

CheckResult ports() {
  // Stops at the first port in use, so with both taken only 80 is named.
  for (int port : {80, 443})
    if (base::PortTaken(port)) return result("ports", Verdict::Fail, {"checkPortTaken", {port}}, {"remedyPorts", {}});
  return result("ports", Verdict::Pass, {"checkPortsFree", {}});
}

std::string english(const Message& message) {
  return message.Key.empty() ? "" : translator::English(message.Key, message.Args);
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass: return "pass";
    case Verdict::Warn: return "warn";
    case Verdict::Fail: return "fail";
  }
  return "fail";
}

bool SubnetsOverlap(const std::string& a, const std::string& b) {
  auto parse = [](const std::string& cidr) -> std::optional<std::pair<std::uint32_t, int>> {
    auto slash = cidr.find('/');
    if (slash == std::string::npos) return std::nullopt;
    in_addr address{};
    if (::inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &address) != 1) return std::nullopt;
    int bits = std::atoi(cidr.c_str() + slash + 1);
    if (bits < 0 || bits > 32) return std::nullopt;
    return std::pair{ntohl(address.s_addr), bits};
  };
  auto x = parse(a), y = parse(b);
  if (!x || !y) return false;
  int bits = std::min(x->second, y->second);
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (x->first & mask) == (y->first & mask);
}

std::vector<CheckResult> RunHostChecks(Installer& installer, const CheckInputs& inputs) {
  std::vector<CheckResult> results;
  if (!inputs.ForInstall) results.push_back(kernel(installer));  // the preparation checked the kernel for install
  results.push_back(engine(installer));
  // Read at once, while the engine's result is still the last in the list. A missing client fails
  // that check too, which keeps disk from using it.
  bool engineUp = results.back().Outcome == Verdict::Pass;
  if (!inputs.ForInstall) results.push_back(compose(installer));  // the preparation checked it for install
  results.push_back(resources(installer));
  if (!inputs.ForInstall && engineUp) results.push_back(disk(installer));
  results.push_back(clock(installer));
  bool proxied = installer.HTTPClient && installer.HTTPClient->GetTransport().ProxyRecord != nullptr;
  for (auto& r : names(installer, proxied, !inputs.WithoutRegistry)) results.push_back(std::move(r));
  // These need the service to answer in full; for an install the name lookups above are the only
  // endpoint results.
  if (!inputs.ForInstall) {
    for (auto& r : connections(installer, !inputs.WithoutRegistry)) results.push_back(std::move(r));
    if (!inputs.WithoutRegistry) results.push_back(login(installer));
  }
  results.push_back(daemonSettings(installer, inputs.ForInstall));
  results.push_back(subnet(installer, inputs.Subnet));
  if (inputs.Public) results.push_back(ports());
  for (const auto& r : results)
    base::LogInfo("Host check {}: {}: {}{}", r.Name, VerdictName(r.Outcome), english(r.Detail),
                  r.Remedy.Key.empty() ? "" : " (" + english(r.Remedy) + ")");
  return results;
}

bool Ready(const std::vector<CheckResult>& results) {
  // Warnings do not stand in the way, and an empty list counts as ready.
  return std::none_of(results.begin(), results.end(), [](const CheckResult& r) { return r.Outcome == Verdict::Fail; });
}

std::string ChecksJSON(const std::vector<CheckResult>& results) {
  // The ordered type keeps the keys as they are added, where plain json would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schema"] = "vek-installer/check/v1";
  j["ready"] = Ready(results);
  j["checks"] = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    // An empty remedy is written as null, so the key is there in each entry.
    std::string remedy = english(r.Remedy);
    j["checks"].push_back(
        {{"name", r.Name},
         {"verdict", VerdictName(r.Outcome)},
         {"detail", english(r.Detail)},
         {"remedy", remedy.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(remedy)}});
  }
  // The engine's and the host's texts in a detail need not be UTF-8: replaced, never thrown on.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vek::actions
