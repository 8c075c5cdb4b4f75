#pragma once
// The process-wide global settings and the options that fill them.

#include "vek/actions/environment.hpp"
#include "vek/cmd/command.hpp"

namespace vek::cmd {

using actions::Environment;

// Declares the global options on `flags`, bound to the fields of `env`.
void AddFlags(Environment& env, FlagSet& flags);

// The process-wide settings.
Environment& settings();

}  // namespace vek::cmd
