/*
 * Prints the host check results in the order given: a line with the localized title and detail in
 * the style of the verdict, then an indented remedy line when the result has a remedy key.
 */
#include "vek/cmd/host_checks.hpp"

#include "vek/base/format.hpp"

namespace vek::cmd {
namespace {

terminal::Value styleOf(actions::Verdict verdict) {
  switch (verdict) {
    case actions::Verdict::Pass: return terminal::WithSuccessStyle();
    case actions::Verdict::Warn: return terminal::WithWarningStyle();
    case actions::Verdict::Fail: return terminal::WithErrorStyle();
  }
  return terminal::WithErrorStyle();
}

// The title of a check in the operator's language.
std::string title(terminal::UI& ui, const std::string& name) {
  // A check named "disk" is looked up as "check-disk"; without a localizer that key is shown as it
  // is.
  std::string key = "check-" + name;
  auto localizer = ui.GetLocalizer();
  return localizer ? localizer->Lookup(key) : key;
}

void say(terminal::UI& ui, const actions::Message& message, terminal::Value style, const std::string& prefix = "") {
  auto localizer = ui.GetLocalizer();
  std::string text = localizer ? localizer->Lookup(message.Key) : message.Key;
  // Args fill the looked-up text first. The finished text is then an argument of "%s%s", so a
  // percent sign in it is not read as format again.
  ui.Output("%s%s", prefix, base::Sprintf(text, message.Args), style);
}

}  // namespace

void PrintHostChecks(terminal::UI& ui, const std::vector<actions::CheckResult>& results, bool onlyProblems) {
  for (const auto& r : results) {
    if (onlyProblems && r.Outcome == actions::Verdict::Pass) continue;
    say(ui, r.Detail, styleOf(r.Outcome), title(ui, r.Name) + ": ");
    if (!r.Remedy.Key.empty()) say(ui, r.Remedy, terminal::WithInfoStyle(), "  ");
  }
}

}  // namespace vek::cmd
