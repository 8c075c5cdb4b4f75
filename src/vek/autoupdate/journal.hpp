#pragma once
// Where an unattended update stands: each phase is written before it is entered, so that a run
// killed anywhere (a kill -9, a reboot) is taken up at the next wake-up in one defined way, ends
// in one end state with exactly one report, and never applies an update twice.

#include <expected>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"

namespace vek::autoupdate {

enum class Phase {
  Idle,            // nothing under way
  Staged,          // the pending change's images are here; nothing changed
  Applying,        // the update is being applied
  Soaking,         // applied; the checkpoint must hold for the soak
  RollingBack,     // the soak failed (or the apply was cut short): the values before go back
  Done,            // end: the update held its soak
  RolledBack,      // end: the values before run again
  RollbackFailed,  // end: the values before do not run either
};

// "idle", "staged", "applying", "soaking", "rolling-back", "done", "rolled-back",
// "rollback-failed": as the journal and the reports write them.
const char* PhaseName(Phase phase);

struct Journal {
  Phase At = Phase::Idle;
  std::string Version;    // the pending change the run is about
  std::string Entered;    // RFC 3339: when At was entered
  std::string Evidence;   // at an end other than Done: the first failure (the service, what, when)
  bool Reported = false;  // the end state's one report has been made
};

std::string JournalText(const Journal& journal);
// Strictly: every field of its kind, a phase of the list above.
std::expected<Journal, base::Error> ParseJournal(std::string_view text);

// What a wake-up does first with the journal a run left.
enum class Resume {
  Decide,    // nothing is under way: decide from the clock
  Soak,      // the update was applied: soak again, a whole soak from now
  RollBack,  // the apply was cut short or the rollback was: put the values before back
  Report,    // an end state that was not reported yet: report it, once
};
Resume ResumeFrom(const Journal& journal);

}  // namespace vek::autoupdate
