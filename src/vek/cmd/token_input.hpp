#pragma once
// The one-time token without the process list: `--token -` reads it from standard input (not
// echoed on a terminal), and without --token the VEK_TOKEN variable gives it. `--token T`
// works as before.

#include <string>

#include "vek/base/env.hpp"
#include "vek/cmd/command.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

inline constexpr const char* kTokenVariable = "VEK_TOKEN";
inline constexpr const char* kTokenHelp =
    "One-time authorization token; \"-\" reads it from standard input. Without the option the VEK_TOKEN "
    "variable gives it, out of sight of the process list";

// Replaces "-" in `token` by the line read, or fills an empty `token` from the environment.
// An empty line read is an error. The variable leaves `env` either way: compose, which runs
// with it, would take it for the .env file's VEK_TOKEN (the exporter's own token).
Result ResolveToken(std::string& token, terminal::UI& ui, base::Env& env);

}  // namespace vek::cmd
