/*
 * Turns a weekly window written in local time into UTC instants and decides what a run at a given
 * time may do. ParseWindow builds the window once its text and zone check out. CurrentOrNext finds
 * the occurrence that matters for an instant, SlotIn places the station inside it, and Decide
 * chains the two and compares the clock with the result. No state is kept here between calls, so
 * repeated wake-ups with the same inputs work towards the same slot.
 */
#include "vek/autoupdate/schedule.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "vek/base/sha256.hpp"
#include "vek/base/text.hpp"

namespace vek::autoupdate {
namespace {

using namespace std::chrono_literals;

// A name's index is its bit in Window::Days and must agree with c_encoding(), which counts from
// Sunday as 0.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// "HH:MM" as minutes after midnight; "24:00" only where `end`.
std::optional<std::chrono::minutes> timeOfDay(const std::string& text, bool end) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  // Hour 24 passes only as an end without minutes: "24:00" gives 1440, "24:30" is refused.
  if (minutes > 59 || hours > 24 || (hours == 24 && (!end || minutes != 0))) return std::nullopt;
  return std::chrono::minutes(hours * 60 + minutes);
}

// locate_zone throws for an unknown name; callers get null instead. The zone belongs to the tz
// database, so callers must not free it.
const date::time_zone* zoneNamed(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The instant a local time of `zone` names: one the clocks skip is the first instant after the
// gap, one they pass twice the first pass.
Seconds instantOf(const date::time_zone& zone, date::local_seconds local) {
  const date::local_info info = zone.get_info(local);
  // Where the clocks jump from 02:00 to 03:00 local time at 01:00Z, a local 02:30 becomes 01:00Z.
  if (info.result == date::local_info::nonexistent) return date::floor<std::chrono::seconds>(info.second.begin);
  return date::floor<std::chrono::seconds>(zone.to_sys(local, date::choose::earliest));
}

std::string minutesText(std::chrono::seconds span) { return fmt::format("{} min", span.count() / 60); }

}  // namespace

std::expected<Window, base::Error> ParseWindow(const std::string& text, const std::string& zone) {
  auto bad = [&](const std::string& why) {
    return std::unexpected(base::Error(fmt::format(
        "the window \"{}\" does not read: {} (write it as DAYS HH:MM-HH:MM, DAYS \"*\" or days such as Mon,Thu)",
        base::EscapeControl(text), why)));
  };
  const auto space = text.find(' ');
  if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
    return bad("it is not two parts, the days and the times");
  Window window;
  const std::string days = text.substr(0, space), span = text.substr(space + 1);
  if (days == "*") {
    window.Days.set();
  } else {
    for (std::string_view day : base::Split(days, ',')) {
      auto found = std::find(kDays.begin(), kDays.end(), day);
      if (found == kDays.end()) return bad(fmt::format("\"{}\" is no day", base::EscapeControl(std::string(day))));
      window.Days.set(static_cast<std::size_t>(found - kDays.begin()));
    }
  }
  const auto dash = span.find('-');
  if (dash == std::string::npos) return bad("the times are not HH:MM-HH:MM");
  auto start = timeOfDay(span.substr(0, dash), false);
  auto end = timeOfDay(span.substr(dash + 1), true);
  if (!start || !end) return bad("the times are not HH:MM-HH:MM");
  // Without this test the length below would come out as 24 hours for equal times. A whole day is
  // written 00:00-24:00.
  if (*start == *end) return bad("it begins when it ends");
  window.Start = *start;
  // An end before the start lies on the next day: 23:00-01:00 gives 24 h - 23 h + 1 h = 2 h.
  window.Length = *end > *start ? *end - *start : 24h - *start + *end;
  if (zone.empty() || !zoneNamed(zone))
    return std::unexpected(
        base::Error(fmt::format("the time zone \"{}\" is not one the tz database knows", base::EscapeControl(zone))));
  window.Zone = zone;
  return window;
}

Occurrence CurrentOrNext(const Window& window, Seconds at) {
  const date::time_zone* zone = zoneNamed(window.Zone);
  // Both ends at the maximum stand for "no occurrence"; SlotIn recognises this by Begin.
  if (!zone || window.Days.none()) return {Seconds::max(), Seconds::max()};
  // The day before too: an occurrence that began yesterday may still run past midnight.
  const auto today = date::floor<date::days>(zone->to_local(at));
  // Days are tried in time order, so the first occurrence not yet over is the one wanted. If a
  // weekly window has already ended today, offset 7 reaches the same weekday again.
  for (int offset = -1; offset <= 8; ++offset) {
    const date::local_days day = today + date::days(offset);
    const unsigned weekday = date::weekday(day).c_encoding();
    if (!window.Days.test(weekday)) continue;
    const date::local_seconds localStart = day + window.Start;
    // The end is converted from its own local time, not added to Begin, so it keeps its wall-clock
    // hour when the clocks change. 01:00-04:00 across a one-hour spring jump lasts two real hours.
    const Occurrence occurrence{instantOf(*zone, localStart), instantOf(*zone, localStart + window.Length)};
    if (at < occurrence.End) return occurrence;
  }
  return {Seconds::max(), Seconds::max()};
}

std::optional<Seconds> SlotIn(const Occurrence& occurrence, const std::string& identity, std::chrono::seconds budget) {
  // Tested before the subtraction: with a zero budget the two maxima would leave a room of 0 and
  // yield a slot at the maximum.
  if (occurrence.Begin == Seconds::max()) return std::nullopt;
  const auto room = occurrence.End - occurrence.Begin - budget;
  if (room < 0s) return std::nullopt;
  // The first eight bytes of the identity's SHA-256: the same station, the same offset.
  const std::uint64_t draw = std::stoull(base::Sha256Hex(identity).substr(0, 16), nullptr, 16);
  // The + 1 makes the last possible second reachable and keeps the divisor above zero when the
  // room is 0. A 150-minute occurrence with a 30-minute budget has 7200 s of room, so offsets run
  // from 0 to 7200 and the latest slot still leaves 30 minutes.
  return occurrence.Begin + std::chrono::seconds(draw % (static_cast<std::uint64_t>(room.count()) + 1));
}

Decision Decide(const DecisionInputs& in, Seconds now) {
  // Tested before the rollback comparison, because an empty Pending would equal an empty
  // RolledBack and give the wrong reason.
  if (in.Pending.empty())
    return {Decision::Kind::Skip, "nothing is pending: the checkpoint runs what update would deploy", {}};
  if (in.Pending == in.RolledBack)
    return {Decision::Kind::Skip,
            fmt::format("{} was rolled back; it is not tried again until the pending change is another", in.Pending),
            {}};
  const Occurrence occurrence = CurrentOrNext(in.Schedule, now);
  const auto slot = SlotIn(occurrence, in.Identity, in.Budget);
  if (!slot)
    return {Decision::Kind::Skip,
            fmt::format("the window ({}) is shorter than the update's time budget ({})",
                        minutesText(in.Schedule.Length), minutesText(in.Budget)),
            {}};
  if (now < occurrence.Begin)
    return {Decision::Kind::Skip,
            fmt::format("outside the window; this station's next slot is at {}", FormatTime(*slot)), slot};
  // The occurrence has begun by here, so this covers only the time from Begin up to the slot.
  if (now < *slot)
    return {
        Decision::Kind::Stage,
        fmt::format("inside the window; this station's slot is at {}, nothing changes before it", FormatTime(*slot)),
        slot};
  // SlotIn reserved the budget after the slot, so only a run that comes late fails here. With an
  // end at 04:30 and a 30-minute budget, 04:00 still updates and 04:01 does not.
  if (now + in.Budget > occurrence.End) {
    // End is exclusive, so asking at End itself yields a later occurrence. That one may be too
    // short for the budget, hence "none".
    const auto next = SlotIn(CurrentOrNext(in.Schedule, occurrence.End), in.Identity, in.Budget);
    return {Decision::Kind::Skip,
            fmt::format("the rest of the window (until {}) does not hold the update's time budget ({}); the next slot "
                        "is at {}",
                        FormatTime(occurrence.End), minutesText(in.Budget), next ? FormatTime(*next) : "none"),
            next};
  }
  return {Decision::Kind::Update,
          fmt::format("inside the window, at or after this station's slot {}", FormatTime(*slot)), slot};
}

std::string FormatTime(Seconds at) { return date::format("%FT%TZ", at); }

std::expected<Seconds, base::Error> ParseTime(const std::string& text) {
  auto bad = [&] {
    return std::unexpected(
        base::Error(fmt::format("\"{}\" is no RFC 3339 time such as 2027-03-28T01:30:00Z", base::EscapeControl(text))));
  };
  // YYYY-MM-DDTHH:MM:SS, then Z or an offset ±HH:MM.
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
    // Exactly `digits` decimal digits are read; a sign, a space or the end of the text gives
    // nothing.
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // The size is tested first because the fixed positions below are indexed directly; 20 characters
  // is the shortest form, ending in "Z".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return bad();
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59)
    return bad();
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  // The field checks above let through a month 13 or a 30 February; the calendar refuses them
  // here.
  if (!ymd.ok()) return bad();
  std::chrono::minutes offset{0};
  if (text.size() == 20 && (text[19] == 'Z' || text[19] == 'z')) {
  } else if (text.size() == 25 && (text[19] == '+' || text[19] == '-') && text[22] == ':') {
    auto hours = number(20, 2), minutes = number(23, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return bad();
    offset = std::chrono::minutes(*hours * 60 + *minutes) * (text[19] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // The offset is how far local time is ahead of UTC, so it is subtracted: 03:30:00+02:00 is
  // 01:30:00Z.
  return Seconds(date::sys_days(ymd).time_since_epoch()) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) - offset;
}

}  // namespace vek::autoupdate
