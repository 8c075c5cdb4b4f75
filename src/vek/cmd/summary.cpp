/*
 * Prints the closing block of a run from three sources: the notes the UI gathered, the station in
 * the cache and a fresh look at the services.
 */
#include "vek/cmd/summary.hpp"

#include <algorithm>

#include "vek/base/logger.hpp"

namespace vek::cmd {

void RunSummary::Print(terminal::UI& ui, actions::Installer& installer, bool succeeded) const {
  ui.Output("summaryHeading", terminal::WithHeaderStyle());
  ui.Output("");
  auto notes = ui.Notes();
  if (notes.empty()) ui.Output("summaryClean", terminal::WithInfoStyle());
  // Each warning and error once, in the order shown.
  std::vector<std::string> shown;
  for (const auto& note : notes) {
    // Compared by text alone: words shown first as a warning and later as an error appear once, in
    // the first style.
    if (std::find(shown.begin(), shown.end(), note.Text) != shown.end()) continue;
    shown.push_back(note.Text);
    // The note goes in as the value of %s, so that a percent sign in it is not read as a
    // placeholder.
    ui.Output("%s", note.Text, terminal::WithStyle(note.Style));
  }

  // A public checkpoint has no station.
  if (installer.Cache && !installer.Cache->Get().TunnelID.empty())
    ui.Output("summaryStation", installer.Cache->Get().TunnelID, terminal::WithInfoStyle());
  if (!installer.Client) return;
  auto services = installer.Client->DescribeInStates(std::nullopt, {});
  // A failed look is only a warning here, and the advice below still follows.
  if (!services) {
    base::LogError("The checkpoint's state cannot be read: {}", services.error().Text());
    ui.Output("summaryUnknown", services.error().Text(), terminal::WithWarningStyle());
  } else if (services->empty()) {
    ui.Output("summaryNoServices", terminal::WithInfoStyle());
  } else {
    // With three services of which one has exited, the line gets 2 and 3.
    auto running = std::count_if(services->begin(), services->end(),
                                 [](const runtime::ContainerState& s) { return s.State == "running"; });
    ui.Output("summaryServices", static_cast<int>(running), static_cast<int>(services->size()),
              terminal::WithInfoStyle());
  }
  if (!succeeded && !Next.empty()) ui.Output(Next, Command, terminal::WithInfoStyle());
}

}  // namespace vek::cmd
