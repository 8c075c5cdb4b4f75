#pragma once
// What becomes of the checkpoint's network, decided once from what the engine has under its
// name: install carries it out and every plan shows it.

#include <optional>
#include <string>

#include "vek/runtime/client.hpp"

namespace vek::actions {

struct NetworkDecision {
  enum class Kind { Keep, Create, Replace, Refuse };
  Kind What = Kind::Keep;
  // Keep: what it is; Create: what it is made as; Replace: the notice the operator reads;
  // Refuse: the error, with the way out.
  std::string Why;
};

// The network `name` for a checkpoint that needs the driver and scope given and, when `subnet`
// is not empty, that subnet. `existing`: what the engine has under the name. A command that
// makes the network (`creates`: install) keeps one of the right kind and subnet, creates a
// missing one, replaces an unused one of another kind or subnet and refuses a used one (naming
// both); any other command keeps what is there and refuses a missing one, which install makes.
NetworkDecision DecideNetwork(const std::string& name, const std::optional<runtime::NetworkFacts>& existing,
                              const std::string& driver, const std::string& scope, const std::string& subnet,
                              bool creates);

}  // namespace vek::actions
