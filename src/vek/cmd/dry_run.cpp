/*
 * Turns a command whose hooks are already set into one that can also show a plan instead of
 * running. AddDryRun keeps copies of the command's Validate, Run and Summary and puts closures
 * around them that share one set of parsed options. Without --dry-run they hand over to the kept
 * hooks. With it, the installer's cache is first replaced by a copy held in memory, then the
 * planner runs, and its plan goes out through ShowPlan or PlanJSON. A plan that contains a refusal
 * is still shown in full before the command returns an error.
 */
#include "vek/cmd/dry_run.hpp"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vek/base/logger.hpp"
#include "vek/state/cache.hpp"

namespace vek::cmd {
namespace {

// Output starts as "text", so a dry run without --output prints text, and Validate need only
// object to "json".
struct DryRunInput {
  bool DryRun = false;
  std::string Output = "text";
};

// The cache record of a dry run: read from the file once, then kept and changed in memory.
class KeptInMemory : public state::Driver {
 public:
  explicit KeptInMemory(state::Cache record) : record_(std::move(record)) {}
  // Reports success but leaves the record as it is, so a Read after a Delete still returns it.
  std::expected<void, base::Error> Delete() override { return {}; }
  std::expected<state::Cache, base::Error> Read() override { return record_; }
  std::expected<void, base::Error> Write(const state::Cache& record) override {
    record_ = record;
    return {};
  }
  bool Exists() const override { return true; }

 private:
  state::Cache record_;
};

}  // namespace

void ShowPlan(terminal::UI& ui, const actions::Plan& plan) {
  ui.Output("");
  ui.Output("%s", fmt::format("Plan of {} (--dry-run: nothing was changed)", plan.Command),
            terminal::WithHeaderStyle());
  ui.Output("");
  if (!plan.Changes()) ui.Output("Nothing to change", terminal::WithSuccessStyle());
  // The services left as they are go in one line; everything else is listed.
  int kept = 0;
  for (const auto& step : plan.Steps) {
    if (step.Area == "service" && step.Action == "keep") {
      ++kept;
      continue;
    }
    // Area and action are padded to 8 and 18 columns so the subjects line up. The finished line is
    // passed as a value of "%s", so a percent sign in a subject or reason is not read as a format.
    ui.Output("%s", fmt::format("  {:<8} {:<18} {}: {}", step.Area, step.Action, step.Subject, step.Why));
  }
  if (kept > 0)
    ui.Output("%s", fmt::format("  {:<8} {:<18} {} services: unchanged and running", "service", "keep", kept));
  if (!plan.Diff.empty()) {
    ui.Output("");
    ui.Output("The rendered files, as last deployed and as planned (secrets masked):");
    std::istringstream lines(plan.Diff);
    for (std::string line; std::getline(lines, line);) ui.Output("%s", line);
  }
  ui.Output("");
}

std::string PlanJSON(const actions::Plan& plan) {
  nlohmann::ordered_json doc;
  doc["schema"] = "vek-installer/plan/v1";
  doc["command"] = plan.Command;
  doc["changes"] = plan.Changes();
  // Set before the loop so that a plan without steps gives an empty array, not null.
  doc["steps"] = nlohmann::ordered_json::array();
  for (const auto& step : plan.Steps)
    doc["steps"].push_back(
        {{"area", step.Area}, {"action", step.Action}, {"subject", step.Subject}, {"why", step.Why}});
  doc["diff"] = plan.Diff;
  // Text that is not valid UTF-8 gets replacement characters; with the library's default handler
  // dump would throw instead.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AddDryRun(Command& cmd, actions::Installer& installer, terminal::UI& ui, Planner planner) {
  // The options below hold plain pointers into this object; the closures stored in the command
  // share its ownership and so keep those pointers valid.
  auto input = std::make_shared<DryRunInput>();
  cmd.Options.push_back(
      {"dry-run", "", OptionKind::Bool, &input->DryRun, "show what the command would change, and change nothing"});
  cmd.Options.push_back({"output",
                         "o",
                         OptionKind::Text,
                         &input->Output,
                         "the form of the plan with --dry-run: text or json",
                         false,
                         "text",
                         ValueHint::None,
                         {"text", "json"},
                         true});
  // Main asks this once the command line is parsed, before the preparation, so that the UI can
  // keep standard output for the JSON document.
  cmd.DataOutput = [input] { return input->DryRun && input->Output == "json"; };
  cmd.LooksOnly = [input] { return input->DryRun; };
  auto validate = cmd.Validate;
  cmd.Validate = [input, validate](const base::Env& env) -> Result {
    if (input->Output == "json" && !input->DryRun)
      return std::unexpected(base::Error("--output json is the form of the plan: it goes with --dry-run"));
    return validate ? validate(env) : Result{};
  };
  auto run = cmd.Run;
  cmd.Run = [input, run, planner, &ui, &installer](const std::vector<std::string>& args) -> Result {
    if (!input->DryRun) return run(args);
    if (installer.Cache) {
      // The swap comes before the planner runs, so what it records stays in memory. Get supplies
      // the record already read, and Load then brings it into the new storage through
      // KeptInMemory.
      installer.Cache = std::make_shared<state::Storage>(std::make_unique<KeptInMemory>(installer.Cache->Get()));
      if (auto loaded = installer.Cache->Load(); !loaded) return loaded;
    }
    auto plan = planner();
    if (!plan) {
      base::LogError("The plan cannot be made: {}", plan.error().Text());
      return std::unexpected(base::Error::Wrap("The plan cannot be made", plan.error()));
    }
    base::LogInfo("Plan of {}: {} steps, {}", plan->Command, plan->Steps.size(),
                  plan->Changes() ? "changes" : "nothing to change");
    if (input->Output == "json") {
      ui.DataOut() << PlanJSON(*plan) << '\n';
      ui.DataOut().flush();
    } else {
      ShowPlan(ui, *plan);
    }
    // The run would refuse before it changes anything: so does its plan's status.
    if (const auto* refused = plan->Refusal())
      return std::unexpected(base::Error(fmt::format("The {} would be refused ({} {}): {}", plan->Command,
                                                     refused->Area, refused->Subject, refused->Why)));
    return {};
  };
  // Wrapped only when a summary exists: Main tests whether Summary is set, and a wrapper around an
  // empty function would throw when called.
  if (auto summary = cmd.Summary)
    cmd.Summary = [input, summary](bool succeeded) {
      if (!input->DryRun) summary(succeeded);
    };
}

}  // namespace vek::cmd
