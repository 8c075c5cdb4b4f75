#pragma once
// The block that ends a run of install, update, rollback and start: the warnings and errors the
// run showed, where the checkpoint stands now, and what to run next when something is left to do.

#include <string>

#include "vek/actions/installer.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

inline constexpr const char* kNextRunAgain = "nextRunAgain";  // the same command again
inline constexpr const char* kNextRun = "nextRun";            // another command
inline constexpr const char* kNextContinue = "nextContinue";  // an enrolled install goes on

struct RunSummary {
  // The advice for a failed run: a catalogue key (kNextRunAgain and the others) whose %s is
  // Command; the driver sets it as the run gets further. Empty: no advice (the run was
  // refused before it began).
  std::string Next;
  std::string Command;

  void Print(terminal::UI& ui, actions::Installer& installer, bool succeeded) const;
};

}  // namespace vek::cmd
