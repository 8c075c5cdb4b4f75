#pragma once
// What becomes of the checkpoint's network, decided once from what the engine has under its
// name: install carries it out and every plan shows it.

#include <expected>
#include <optional>
#include <string>

#include "vek/actions/installer.hpp"
#include "vek/runtime/client.hpp"

namespace vek::actions {

struct NetworkDecision {
  enum class Kind { Keep, Create, Replace, Refuse, Remove };
  Kind What = Kind::Keep;
  // Keep: what it is; Create: what it is made as; Replace: the notice the operator reads;
  // Refuse: the error, with the way out.
  std::string Why;
  std::string Name;                               // the network's
  std::string Subnet;                             // asked for; empty: the engine picks
  std::optional<runtime::NetworkFacts> Existing;  // what the engine had under the name
};

// An address range in prefix notation: an IPv4 or IPv6 address, "/", a prefix length that fits.
bool ValidSubnet(const std::string& subnet);

// The network `name` for a checkpoint that needs the driver and scope given and, when `subnet`
// is not empty, that subnet. `existing`: what the engine has under the name. A command that
// makes the network (`creates`: install) keeps one of the right kind and subnet, creates a
// missing one, replaces an unused one of another kind or subnet and refuses a used one (naming
// both); any other command keeps what is there and refuses a missing one, which install makes.
NetworkDecision DecideNetwork(const std::string& name, const std::optional<runtime::NetworkFacts>& existing,
                              const std::string& driver, const std::string& scope, const std::string& subnet,
                              bool creates);

// What uninstall --prune does with the network `name` (`existing`: what the engine has under it),
// once the checkpoint's own containers (`own`, their IDs) are gone: removed when no other
// container uses it; kept, naming those containers and the way out, when one does.
NetworkDecision DecideNetworkRemoval(const std::string& name, const std::optional<runtime::NetworkFacts>& existing,
                                     const std::vector<std::string>& own);

// The plan's action for a decision: "keep", "create", "recreate", "refuse" or "remove".
const char* NetworkAction(const NetworkDecision& decision);

// DecideNetwork for the configuration's network on the engine now (within 30 s), with what the
// engine has under that name kept in the decision for the step that carries it out.
std::expected<NetworkDecision, base::Error> ReadNetworkDecision(Installer& installer, const std::string& subnet,
                                                                bool creates);

// DecideNetworkRemoval for the configuration's network and the checkpoint's containers on the
// engine now (within 30 s each).
std::expected<NetworkDecision, base::Error> ReadNetworkRemoval(Installer& installer);

// Carries out install's `decision`: keeps, creates (`ipv4Only`: without IPv6) or replaces the
// network, and returns its ID. Looked at again first: a network that is not as it was when the
// decision was made is an error naming what changed; a refusal is its error.
std::expected<std::string, base::Error> MakeNetworkAsDecided(Installer& installer, const NetworkDecision& decision,
                                                             bool ipv4Only);

}  // namespace vek::actions
