#pragma once
// When an unattended update may happen: a weekly window in a named time zone ("Mon,Thu
// 02:00-04:30", "* 23:00-01:00" across midnight), this station's own slot in it (a stable
// offset from its identity, so that a fleet spreads over the window), and the decision at a
// given time. Every decision is made from the clock it is handed: the timer only wakes the
// program, and a missed window is not caught up.

#include <bitset>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "vek/base/error.hpp"

namespace vek::autoupdate {

using Seconds = std::chrono::sys_seconds;

struct Window {
  std::bitset<7> Days;             // the days a window begins on, Sunday first (0) as tm_wday counts
  std::chrono::minutes Start{0};   // local time of day it begins
  std::chrono::minutes Length{0};  // how long it lasts (past midnight when Start + Length > 24 h)
  std::string Zone;                // the tz database's name ("Europe/Berlin", "UTC")
};

// "DAYS HH:MM-HH:MM": DAYS "*" or Mon…Sun separated by commas; the end before the start goes
// past midnight; the zone must be one the tz database knows. The error says what does not read.
std::expected<Window, base::Error> ParseWindow(const std::string& text, const std::string& zone);

// One occurrence of a window, in UTC: [Begin, End). A local start the clocks skip (a spring
// change) begins at the first instant after the gap; one they pass twice, at the first pass.
struct Occurrence {
  Seconds Begin;
  Seconds End;
};
// The occurrence that holds `at`, or else the next one to begin after it.
Occurrence CurrentOrNext(const Window& window, Seconds at);

// This station's slot in `occurrence`: its Begin plus a stable offset from `identity` that
// leaves `budget` before its End; nothing when the occurrence is shorter than the budget.
std::optional<Seconds> SlotIn(const Occurrence& occurrence, const std::string& identity, std::chrono::seconds budget);

// What a run at `now` does.
struct Decision {
  enum class Kind {
    Skip,    // nothing to do now (nothing pending, a version rolled back, outside the window, no room)
    Stage,   // inside the window before the slot: the images may be pulled, nothing changes
    Update,  // at or after the slot, with the rest of the window holding the budget
  };
  Kind What = Kind::Skip;
  std::string Reason;
  std::optional<Seconds> Slot;  // the slot of the current or next occurrence, when there is one
};

struct DecisionInputs {
  Window Schedule;
  std::string Identity;         // the station's (its tunnel ID), which places its slot
  std::chrono::seconds Budget;  // how long an update with its soak may take
  std::string Pending;          // the version a pending change brings; empty: nothing pending
  std::string RolledBack;       // the version last rolled back; tried again only once it changes
};
Decision Decide(const DecisionInputs& inputs, Seconds now);

// RFC 3339 in UTC ("2027-03-28T01:30:00Z").
std::string FormatTime(Seconds at);
// RFC 3339 with "Z" or a numeric offset; the error says what does not read.
std::expected<Seconds, base::Error> ParseTime(const std::string& text);

}  // namespace vek::autoupdate
