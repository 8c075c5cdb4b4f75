#pragma once
// `--dry-run` on the commands that change the host: the command works out its plan, shows it
// (as text, or with --output json as the document of docs/plan-v1.schema.json on standard
// output) and ends there. The run is read-only from the preparation on: no lock, no folder, no
// cache file, no engine setting, no exchange with the service beyond its read-only probes.

#include <expected>
#include <functional>

#include "vek/actions/plan.hpp"
#include "vek/cmd/command.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

using Planner = std::function<std::expected<actions::Plan, base::Error>()>;

// Declares --dry-run and --output/-o on `cmd`, whose driver (and summary, if any) are set
// already: with --dry-run, `planner` runs in the driver's place and its plan is shown. The
// planner works on a copy of the cache record held in memory: what it records goes nowhere.
void AddDryRun(Command& cmd, actions::Installer& installer, terminal::UI& ui, Planner planner);

// The plan as text for a person.
void ShowPlan(terminal::UI& ui, const actions::Plan& plan);
// The plan as its JSON document.
std::string PlanJSON(const actions::Plan& plan);

}  // namespace vek::cmd
