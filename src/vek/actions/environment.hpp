#pragma once
// The global command-line settings of a run: language, engine, debug and public mode.

#include <string>

#include "vek/base/env.hpp"

namespace vek::actions {

struct Environment {
  std::string Lang;     // --lang; empty when not given
  std::string Engine;   // --engine ("docker", "swarm"); empty when not given
  bool Debug = false;   // --debug, defaulting to VEK_DEBUG
  bool Public = false;  // --public (hidden)

  // Debug from VEK_DEBUG: 1 t T TRUE true True give true; anything else false.
  static Environment New(const base::Env& env);
  bool IsPublic() const { return Public; }
};

}  // namespace vek::actions
