/*
 * Chooses between keeping, creating, replacing and refusing a network from facts the caller has
 * gathered; it asks nothing of the engine and changes nothing there. The tests build on each
 * other: a missing network is settled first, then one that may stay, so what remains is an
 * existing network that differs while the command may make one. From there the container count
 * decides between Refuse and Replace.
 */
#include "vek/actions/network_decision.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace vek::actions {

NetworkDecision DecideNetwork(const std::string& name, const std::optional<runtime::NetworkFacts>& existing,
                              const std::string& driver, const std::string& scope, const std::string& subnet,
                              bool creates) {
  using Kind = NetworkDecision::Kind;
  if (!existing) {
    if (!creates) return {Kind::Refuse, "not on the engine, and the services join it: install makes it"};
    return {Kind::Create, fmt::format("not on the engine (driver {}, scope {}{})", driver, scope,
                                      subnet.empty() ? "" : ", subnet " + subnet)};
  }
  const runtime::NetworkFacts& now = *existing;
  const std::string had = now.Subnets.empty() ? "none" : fmt::format("{}", fmt::join(now.Subnets, ", "));
  // Driver and scope must both match, as either one alone makes it another kind of network.
  const bool sameKind = now.Driver == driver && now.Scope == scope;
  // The subnet asked for is the one the journal and every NO_PROXY carry: the network must have it.
  const bool otherSubnet = !subnet.empty() && std::ranges::find(now.Subnets, subnet) == now.Subnets.end();
  // Without `creates` a differing network is kept too. With an empty `subnet` any subnet will do,
  // so otherSubnet is false.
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
  if (sameKind)
    return {Kind::Replace,
            fmt::format("The unused network {} (subnet {}) was replaced by one with the subnet {}", name, had, subnet)};
  return {Kind::Replace, fmt::format("The unused network {} (driver {}, scope {}) was replaced by one with the driver "
                                     "{} (scope {})",
                                     name, now.Driver, now.Scope, driver, scope)};
}

}  // namespace vek::actions
