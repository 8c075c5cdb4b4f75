#pragma once
// The global command-line settings, one process-wide instance.

#include "vek/base/env.hpp"
#include "vek/cmd/command.hpp"

namespace vek::cmd {

struct Environment {
  std::string Lang;    // --lang; empty when not given
  std::string Engine;  // --engine; "docker" once the options are declared
  bool Debug = false;  // --debug, defaulting to VEK_DEBUG
  bool Public = false; // --public (hidden)

  // Debug from VEK_DEBUG: 1 t T TRUE true True give true; anything else false.
  static Environment New(const base::Env& env);
  // Declares the global options on `flags`, bound to this record's fields.
  void AddFlags(FlagSet& flags);
  bool IsPublic() const { return Public; }
};

// The process-wide settings.
Environment& settings();

}  // namespace vek::cmd
