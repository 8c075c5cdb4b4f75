/*
 * Decides what to do with the checkpoint's network on the engine, and carries that decision out.
 * The Decide functions work on facts handed to them and ask the engine nothing; the Read functions
 * gather those facts and store them in the decision beside its reason. MakeNetworkAsDecided takes
 * such a decision later, reads the engine again and acts only if kind and network ID are still the
 * same. What a plan showed is therefore what the install does, or it stops.
 */
#include "vek/actions/network_decision.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "vek/base/logger.hpp"

namespace vek::actions {

bool ValidSubnet(const std::string& subnet) {
  auto slash = subnet.find('/');
  if (slash == std::string::npos) return false;
  std::string address = subnet.substr(0, slash);
  std::string_view bits = std::string_view(subnet).substr(slash + 1);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton writes here.
  unsigned char buf[16];
  int limit = 0;
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1)
    limit = 32;
  else if (::inet_pton(AF_INET6, address.c_str(), buf) == 1)
    limit = 128;
  else
    return false;
  int length = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), length);
  // The number has to reach the end of the text, so "16x" is refused. "-1" does parse, and falls
  // to the range check.
  return ec == std::errc() && end == bits.data() + bits.size() && !bits.empty() && length >= 0 && length <= limit;
}

// The order of the tests matters, as later branches rely on what earlier ones ruled out. Without
// `creates` the answer is Keep for a network that exists and Refuse for one that does not,
// whatever its driver or subnet. With it, a network that differs is replaced when unused and
// refused when containers use it.
NetworkDecision DecideNetwork(const std::string& name, const std::optional<runtime::NetworkFacts>& existing,
                              const std::string& driver, const std::string& scope, const std::string& subnet,
                              bool creates) {
  using Kind = NetworkDecision::Kind;
  // Tested before looking at the network, so a malformed subnet is refused even where a network
  // exists already.
  if (creates && !subnet.empty() && !ValidSubnet(subnet))
    return {Kind::Refuse,
            fmt::format("subnet {} is not valid: --subnet takes an address range such as 10.20.0.0/16", subnet)};
  if (!existing) {
    if (!creates) return {Kind::Refuse, "not on the engine, and the services join it: install makes it"};
    return {Kind::Create, fmt::format("not on the engine (driver {}, scope {}{})", driver, scope,
                                      subnet.empty() ? "" : ", subnet " + subnet)};
  }
  const runtime::NetworkFacts& now = *existing;
  const std::string had = now.Subnets.empty() ? "none" : fmt::format("{}", fmt::join(now.Subnets, ", "));
  const bool sameKind = now.Driver == driver && now.Scope == scope;
  // The subnet asked for is the one the journal and every NO_PROXY carry: the network must have it.
  const bool otherSubnet = !subnet.empty() && std::ranges::find(now.Subnets, subnet) == now.Subnets.end();
  // Subnets are compared as text. With no subnet asked for, a network of the right driver and
  // scope is kept whatever range it has.
  if (!creates || (sameKind && !otherSubnet))
    return {Kind::Keep, fmt::format("driver {}, scope {}, subnet {}", now.Driver, now.Scope, had)};
  if (sameKind && now.Containers > 0)
    return {Kind::Refuse,
            fmt::format("the network {} on this engine has the subnet {} and {} container(s) use it, but --subnet asks "
                        "for {}; install with --subnet {} (or without it), or disconnect or remove those containers "
                        "and the network (docker network inspect {}; docker network rm {}), then run install again",
                        name, had, now.Containers, subnet, had, name, name)};
  // A network of another kind (a bridge left by a checkpoint on one engine, now on a swarm)
  // would be found by compose only to be refused after the pulls.
  if (now.Containers > 0)
    return {Kind::Refuse,
            fmt::format("the network {} on this engine has the driver {} (scope {}) and {} container(s) use it, but "
                        "the checkpoint here needs the driver {} (scope {}); disconnect or remove those containers and "
                        "the network (docker network inspect {}; docker network rm {}), then run install again",
                        name, now.Driver, now.Scope, now.Containers, driver, scope, name, name)};
  // The reason is in the past tense because MakeNetworkAsDecided logs it once the old network is
  // gone.
  if (sameKind)
    return {Kind::Replace,
            fmt::format("The unused network {} (subnet {}) was replaced by one with the subnet {}", name, had, subnet)};
  return {Kind::Replace, fmt::format("The unused network {} (driver {}, scope {}) was replaced by one with the driver "
                                     "{} (scope {})",
                                     name, now.Driver, now.Scope, driver, scope)};
}

// Containers of the checkpoint itself do not stand in the way of removal; a single other one does.
// A network that is not there gives Keep, as there is nothing to remove.
NetworkDecision DecideNetworkRemoval(const std::string& name, const std::optional<runtime::NetworkFacts>& existing,
                                     const std::vector<std::string>& own) {
  using Kind = NetworkDecision::Kind;
  if (!existing) return {Kind::Keep, "not on the engine"};
  std::vector<std::string> others;
  // The full IDs are compared, and the cut to 12 characters serves the message alone.
  for (const auto& id : existing->ContainerIDs)
    if (std::ranges::find(own, id) == own.end()) others.push_back(id.substr(0, 12));
  if (others.empty()) return {Kind::Remove, "the checkpoint's network (--prune)"};
  return {Kind::Keep,
          fmt::format("it stays: {} container(s) not of the checkpoint use it ({}); disconnect them (docker network "
                      "disconnect {} ID), then remove it (docker network rm {})",
                      others.size(), fmt::join(others, ", "), name, name)};
}

const char* NetworkAction(const NetworkDecision& decision) {
  // Indexed by the numeric value of Kind, so the order has to follow the enumerators, and a new
  // one needs its entry here.
  static constexpr const char* kActions[] = {"keep", "create", "recreate", "refuse", "remove"};
  return kActions[static_cast<int>(decision.What)];
}

namespace {

// Counted from the moment of the call, so each engine request gets its own 30 seconds.
std::chrono::steady_clock::time_point lookDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// The network as a decision saw it, for the error that says it changed.
std::string seen(const std::optional<runtime::NetworkFacts>& facts) {
  if (!facts) return "not there";
  return fmt::format("ID {}, driver {}, {} container(s)", facts->Id.substr(0, 12), facts->Driver, facts->Containers);
}

// What the engine has under the configuration's network name.
std::expected<std::optional<runtime::NetworkFacts>, base::Error> inspectCheckpointNetwork(Installer& installer) {
  // Without a client the stored reason for its absence is the error. Callers may use
  // installer.Client freely once this function has succeeded.
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  const std::string name = installer.Configuration->NetworkName();
  auto facts = installer.Client->InspectNetwork(lookDeadline(), name);
  if (!facts)
    return std::unexpected(base::Error::Wrap(fmt::format("the network {} cannot be read", name), facts.error()));
  // An empty optional inside a successful result means that the engine has no such network, which
  // is different from failing to ask.
  return facts;
}

}  // namespace

std::expected<NetworkDecision, base::Error> ReadNetworkDecision(Installer& installer, const std::string& subnet,
                                                                bool creates) {
  auto facts = inspectCheckpointNetwork(installer);
  if (!facts) return std::unexpected(facts.error());
  const std::string name = installer.Configuration->NetworkName();
  auto [driver, scope] = installer.Client->NetworkKind();
  NetworkDecision decision = DecideNetwork(name, *facts, driver, scope, subnet, creates);
  // Name, subnet and facts travel with the decision, so that MakeNetworkAsDecided can ask the same
  // question again and compare the answers.
  decision.Name = name;
  decision.Subnet = subnet;
  decision.Existing = *facts;
  return decision;
}

std::expected<NetworkDecision, base::Error> ReadNetworkRemoval(Installer& installer) {
  auto facts = inspectCheckpointNetwork(installer);
  if (!facts) return std::unexpected(facts.error());
  auto own = installer.Client->GetAll(lookDeadline(), true);
  if (!own) return std::unexpected(own.error());
  const std::string name = installer.Configuration->NetworkName();
  NetworkDecision decision = DecideNetworkRemoval(name, *facts, *own);
  decision.Name = name;
  decision.Existing = *facts;
  return decision;
}

// Returns the ID of the network kept or made. A Remove decision ends in the "changed" error, since
// the second reading never yields that kind.
std::expected<std::string, base::Error> MakeNetworkAsDecided(Installer& installer, const NetworkDecision& decision,
                                                             bool ipv4Only) {
  using Kind = NetworkDecision::Kind;
  if (decision.What == Kind::Refuse) return std::unexpected(base::Error(decision.Why));
  // Time may have passed since the decision. If a container has joined a network that was to be
  // replaced, this reading says Refuse and the install stops before deleting anything.
  auto now = ReadNetworkDecision(installer, decision.Subnet, true);
  if (!now) return std::unexpected(now.error());
  // A network that is not there counts as an empty ID, so a Create decision still matches while
  // the name stays free.
  const auto idOf = [](const std::optional<runtime::NetworkFacts>& f) { return f ? f->Id : std::string(); };
  if (now->What != decision.What || idOf(now->Existing) != idOf(decision.Existing))
    return std::unexpected(base::Error(fmt::format(
        "the network {} changed while the install ran (it was {}, it is {}): nothing was done to it; run install again",
        decision.Name, seen(decision.Existing), seen(now->Existing))));
  auto& client = *installer.Client;
  const auto [driver, scope] = client.NetworkKind();
  if (decision.What == Kind::Keep) {
    base::LogDebug("Found existing network with ID {}", decision.Existing->Id);
    return decision.Existing->Id;
  }
  if (decision.What == Kind::Replace) {
    const runtime::NetworkFacts& existing = *decision.Existing;
    // Deleted by the ID that was compared above, not by name, so another network that has taken
    // the name meanwhile is not the one addressed.
    if (auto removed = runtime::DeleteUnusedNetwork(client, existing.Id); !removed)
      return std::unexpected(
          base::Error::Wrap(fmt::format("the unused {} network {} (scope {}) cannot be replaced by a {} network",
                                        existing.Driver, decision.Name, existing.Scope, driver),
                            removed.error()));
    base::LogInfo("{}", decision.Why);
  }
  base::LogDebug("Creating {} network", decision.Name);
  // Replace and Create meet here. The old network has to be gone first, as the new one takes its
  // name.
  auto created = client.CreateNetwork(lookDeadline(), decision.Name, decision.Subnet, ipv4Only);
  if (!created)
    return std::unexpected(base::Error::Wrap(
        fmt::format("the {} network {}{} cannot be created (is the subnet free? docker network ls shows the "
                    "engine's networks)",
                    driver, decision.Name, decision.Subnet.empty() ? "" : " with the subnet " + decision.Subnet),
        created.error()));
  return created;
}

}  // namespace vek::actions
