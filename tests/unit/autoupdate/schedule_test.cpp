/*
 * Checks the timing of updates from the text of a window down to the decision of a single run.
 * ParseWindow and ParseTime turn text into values, CurrentOrNext places a window on the calendar,
 * SlotIn picks one station's moment inside that occurrence, and Decide combines them with the
 * pending and rolled back versions. The later tests lean on the earlier steps, so a fault in
 * parsing shows up in them too. The current time is passed in as an argument, which keeps the
 * cases independent of the machine's clock.
 */
#include "vek/autoupdate/schedule.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace vek::autoupdate {
namespace {

using namespace std::chrono_literals;

// ASSERT_TRUE works only in a function returning void, so a text that does not parse is recorded
// with EXPECT_TRUE and the caller goes on with a zero value.
Seconds at(const std::string& text) {
  auto parsed = ParseTime(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().Text());
  return parsed.value_or(Seconds{});
}

// Records a failure the same way and goes on with an empty Window.
Window window(const std::string& text, const std::string& zone) {
  auto parsed = ParseWindow(text, zone);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().Text());
  return parsed.value_or(Window{});
}

TEST(AutoUpdateWindow, WindowsReadAsWrittenAndTheRestIsRefused) {
  auto weekdays = window("Mon,Thu 02:00-04:30", "Europe/Berlin");
  // The rightmost character of a bitset string is bit 0, so this sets bit 1 for Monday and bit 4
  // for Thursday.
  EXPECT_EQ(weekdays.Days, std::bitset<7>("0010010"));
  EXPECT_EQ(weekdays.Start, 120min);
  EXPECT_EQ(weekdays.Length, 150min);
  // An end earlier than the start belongs to the next day: 01:00 plus 24 hours less 23:00 is 120
  // minutes.
  EXPECT_EQ(window("* 23:00-01:00", "UTC").Length, 120min);  // past midnight
  EXPECT_EQ(window("* 23:00-01:00", "UTC").Days.count(), 7u);
  // 24:00 is accepted as an end, while the table below refuses it as a start.
  EXPECT_EQ(window("Sun 22:00-24:00", "UTC").Length, 120min);
  struct Case {
    const char* text;
    const char* zone;
    const char* want;
  } refused[] = {
      {"Mon 02:00", "UTC", "the times are not HH:MM-HH:MM"},
      {"Funday 01:00-02:00", "UTC", "\"Funday\" is no day"},
      {"Mon 25:00-26:00", "UTC", "the times are not"},
      {"Mon 24:00-01:00", "UTC", "the times are not"},
      {"Mon 02:00-02:00", "UTC", "it begins when it ends"},
      {"Mon,Thu  02:00-04:00", "UTC", "it is not two parts"},
      {"Mon 02:00-04:00", "Mars/Olympus", "the time zone \"Mars/Olympus\" is not one the tz database knows"},
      {"Mon 02:00-04:00", "", "is not one the tz database knows"},
  };
  for (const auto& c : refused) {
    auto parsed = ParseWindow(c.text, c.zone);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().Text().find(c.want), std::string::npos) << c.text << ": " << parsed.error().Text();
  }
  // FormatTime writes UTC: 01:30 at +01:00 is 00:30Z, and 20:30 at -04:00 falls on the next day.
  EXPECT_EQ(FormatTime(at("2027-03-28T01:30:00+01:00")), "2027-03-28T00:30:00Z");
  EXPECT_EQ(FormatTime(at("2027-03-27T20:30:00-04:00")), "2027-03-28T00:30:00Z");
  // Refused in turn for a blank instead of the T, trailing text, a day February lacks, hour 24, a
  // one-digit offset hour and a missing zone.
  for (const char* text : {"2027-03-28 01:30", "2027-03-28T01:30:00Zjunk", "2027-02-30T01:30:00Z",
                           "2027-03-28T24:00:00Z", "2027-03-28T01:30:00+1:00", "2027-03-28T01:30:00"})
    EXPECT_FALSE(ParseTime(text)) << text;
}

// The occurrences of a window across midnight, the week's end and the clock changes of its zone.
TEST(AutoUpdateWindow, OccurrencesFollowTheZonesClock) {
  // The end follows the wall clock too and is not the beginning plus Length. For 02:30-04:00,
  // Length is 90 minutes, yet the March occurrence lasts one hour (01:00Z to 02:00Z) and the
  // October one two and a half (00:30Z to 03:00Z).
  struct Case {
    const char* name;
    const char* window;
    const char* zone;
    const char* now;
    const char* begin;
    const char* end;
  } cases[] = {
      {"inside", "Sat,Sun 01:00-05:00", "Europe/Berlin", "2027-01-09T02:00:00Z", "2027-01-09T00:00:00Z",
       "2027-01-09T04:00:00Z"},
      {"at its beginning", "Sat,Sun 01:00-05:00", "Europe/Berlin", "2027-01-09T00:00:00Z", "2027-01-09T00:00:00Z",
       "2027-01-09T04:00:00Z"},
      {"at its end: the next one", "Sat,Sun 01:00-05:00", "Europe/Berlin", "2027-01-09T04:00:00Z",
       "2027-01-10T00:00:00Z", "2027-01-10T04:00:00Z"},
      {"midweek: Saturday's", "Sat,Sun 01:00-05:00", "Europe/Berlin", "2027-01-05T12:00:00Z", "2027-01-09T00:00:00Z",
       "2027-01-09T04:00:00Z"},
      {"past midnight into Monday", "Sun 23:00-01:00", "UTC", "2027-01-11T00:30:00Z", "2027-01-10T23:00:00Z",
       "2027-01-11T01:00:00Z"},
      {"from the week's end to the next", "Sun 23:00-01:00", "UTC", "2027-01-11T01:00:00Z", "2027-01-17T23:00:00Z",
       "2027-01-18T01:00:00Z"},
      // 2027-03-28: 02:00 CET becomes 03:00 CEST; 02:30 is never shown, and the window begins at 03:00.
      {"a start the clocks skip", "Sun 02:30-04:00", "Europe/Berlin", "2027-03-27T12:00:00Z", "2027-03-28T01:00:00Z",
       "2027-03-28T02:00:00Z"},
      // 2027-10-31: 03:00 CEST becomes 02:00 CET; 02:30 is shown twice, and the window begins at the first.
      {"a start the clocks pass twice", "Sun 02:30-04:00", "Europe/Berlin", "2027-10-30T12:00:00Z",
       "2027-10-31T00:30:00Z", "2027-10-31T03:00:00Z"},
  };
  for (const auto& c : cases) {
    auto occurrence = CurrentOrNext(window(c.window, c.zone), at(c.now));
    EXPECT_EQ(FormatTime(occurrence.Begin), c.begin) << c.name;
    EXPECT_EQ(FormatTime(occurrence.End), c.end) << c.name;
  }
}

// What a wake-up at each time decides, for one station whose slot the window places.
TEST(AutoUpdateWindow, ARunDecidesFromTheClockAndNeverOutsideTheWindow) {
  DecisionInputs in{window("Sat,Sun 01:00-05:00", "Europe/Berlin"), "tunnel-7", 30min, "24.4.3", ""};
  // Berlin is one hour ahead of UTC in January, so 01:00-05:00 there is 00:00-04:00 in UTC.
  const Occurrence saturday{at("2027-01-09T00:00:00Z"), at("2027-01-09T04:00:00Z")};
  const Occurrence sunday{at("2027-01-10T00:00:00Z"), at("2027-01-10T04:00:00Z")};
  const auto slot = SlotIn(saturday, in.Identity, in.Budget);
  ASSERT_TRUE(slot);
  // Were the slot the first second, the Stage case and the Update case below would ask about the
  // same moment and contradict each other.
  ASSERT_GT(*slot, saturday.Begin);  // this identity's slot is not the window's first second
  using Kind = Decision::Kind;
  // The last start that fits is 03:30Z, the end at 04:00Z less the 30 minutes of budget. One
  // second later the run is skipped and the slot reported is already Sunday's.
  struct Case {
    const char* name;
    Seconds now;
    Kind what;
    const char* reason;
    std::optional<Seconds> slot;
  } cases[] = {
      {"midweek", at("2027-01-06T12:00:00Z"), Kind::Skip, "outside the window", slot},
      {"the window's first second", saturday.Begin, Kind::Stage, "nothing changes before it", slot},
      {"the slot", *slot, Kind::Update, "at or after this station's slot", slot},
      {"a late wake-up that still fits", saturday.End - in.Budget, Kind::Update, "at or after", slot},
      {"too late for the budget", saturday.End - in.Budget + 1s, Kind::Skip, "does not hold the update's time budget",
       SlotIn(sunday, in.Identity, in.Budget)},
      {"just after the window: no catch-up", saturday.End, Kind::Skip, "outside the window",
       SlotIn(sunday, in.Identity, in.Budget)},
  };
  for (const auto& c : cases) {
    auto decided = Decide(in, c.now);
    EXPECT_EQ(decided.What, c.what) << c.name << ": " << decided.Reason;
    EXPECT_NE(decided.Reason.find(c.reason), std::string::npos) << c.name << ": " << decided.Reason;
    EXPECT_EQ(decided.Slot, c.slot) << c.name;
  }
  // Nothing pending, a version rolled back, a budget the window cannot hold: no update at the slot.
  for (auto [pending, rolledBack, budget, reason] :
       {std::tuple{"", "", 30min, "nothing is pending"},
        std::tuple{"24.4.3", "24.4.3", 30min, "24.4.3 was rolled back"},
        std::tuple{"24.4.4", "24.4.3", 30min, "at or after this station's slot"},
        std::tuple{"24.4.3", "", 300min, "shorter than the update's time budget (300 min)"}}) {
    // Each round starts from a fresh copy, so only the three fields set here differ from the
    // inputs above.
    DecisionInputs other = in;
    other.Pending = pending;
    other.RolledBack = rolledBack;
    other.Budget = budget;
    // Asked at the slot itself, so waiting for it cannot be the reason. A rollback holds back only
    // the same version: 24.4.4 goes ahead after 24.4.3 was rolled back. The 300 minute budget
    // exceeds the window's 240.
    auto decided = Decide(other, *slot);
    EXPECT_NE(decided.Reason.find(reason), std::string::npos) << decided.Reason;
  }
}

// Many stations spread over the window evenly, each always at its own slot.
TEST(AutoUpdateWindow, SlotsSpreadAFleetOverTheWindow) {
  const Occurrence occurrence{at("2027-01-09T00:00:00Z"), at("2027-01-09T04:00:00Z")};
  const auto budget = 30min;
  // The span in which a slot can begin: 240 minutes less 30 leaves 210.
  const auto room = occurrence.End - occurrence.Begin - budget;
  std::array<int, 4> quarters{};
  constexpr int kStations = 2000;
  for (int i = 0; i < kStations; ++i) {
    const std::string identity = "station-" + std::to_string(i);
    auto slot = SlotIn(occurrence, identity, budget);
    ASSERT_TRUE(slot);
    ASSERT_GE(*slot, occurrence.Begin);
    ASSERT_LE(*slot + budget, occurrence.End);
    EXPECT_EQ(SlotIn(occurrence, identity, budget), slot);
    // A slot 105 minutes in counts for quarter 105 * 4 / 210 = 2. One at the very end of the room
    // would give 4, which min brings back to the last index, 3.
    ++quarters[std::min<std::size_t>(3, static_cast<std::size_t>((*slot - occurrence.Begin) * 4 / room))];
  }
  for (int count : quarters) {
    // An even spread puts 500 stations in each quarter; more than 400 and fewer than 600 are
    // accepted.
    EXPECT_GT(count, kStations / 4 * 8 / 10);
    EXPECT_LT(count, kStations / 4 * 12 / 10);
  }
  // Five hours do not fit into a window of four, so there is no slot.
  EXPECT_FALSE(SlotIn(occurrence, "station-1", 5h));
}

}  // namespace
}  // namespace vek::autoupdate
