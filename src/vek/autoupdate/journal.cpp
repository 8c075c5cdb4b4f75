/*
 * Turns the auto-update journal into JSON text and back, and tells from its phase how an
 * interrupted or finished update goes on. One table of names serves both directions, so a phase
 * written by JournalText is found again by ParseJournal, whose result ResumeFrom can take.
 */
#include "vek/autoupdate/journal.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace vek::autoupdate {
namespace {

// A new phase needs a row here and the size raised with it. Without a row PhaseName writes it as
// "idle", which reads back as Idle and makes ResumeFrom decide anew.
constexpr std::array<std::pair<Phase, const char*>, 8> kPhases = {{
    {Phase::Idle, "idle"},
    {Phase::Staged, "staged"},
    {Phase::Applying, "applying"},
    {Phase::Soaking, "soaking"},
    {Phase::RollingBack, "rolling-back"},
    {Phase::Done, "done"},
    {Phase::RolledBack, "rolled-back"},
    {Phase::RollbackFailed, "rollback-failed"},
}};

}  // namespace

const char* PhaseName(Phase phase) {
  for (const auto& [each, name] : kPhases)
    if (each == phase) return name;
  return "idle";
}

std::string JournalText(const Journal& journal) {
  nlohmann::ordered_json j = {{"phase", PhaseName(journal.At)},
                              {"version", journal.Version},
                              {"entered", journal.Entered},
                              {"evidence", journal.Evidence},
                              {"reported", journal.Reported}};
  return j.dump(2) + "\n";
}

std::expected<Journal, base::Error> ParseJournal(std::string_view text) {
  // With exceptions off, malformed or empty text gives a discarded value, which is no object
  // either, so one check covers both.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected(base::Error("the auto-update journal is no JSON object"));
  Journal journal;
  auto field = [&](const char* key, std::string& into) -> bool {
    if (!j.contains(key) || !j[key].is_string()) return false;
    into = j[key].get<std::string>();
    return true;
  };
  std::string phase;
  // The contains test must come first, because operator[] on this non-const object would insert a
  // missing key.
  if (!field("phase", phase) || !field("version", journal.Version) || !field("entered", journal.Entered) ||
      !field("evidence", journal.Evidence) || !j.contains("reported") || !j["reported"].is_boolean())
    return std::unexpected(base::Error("the auto-update journal lacks a field or has one of another kind"));
  journal.Reported = j["reported"].get<bool>();
  for (const auto& [each, name] : kPhases)
    if (phase == name) {
      journal.At = each;
      return journal;
    }
  return std::unexpected(base::Error(fmt::format("the auto-update journal's phase \"{}\" is none it knows", phase)));
}

// Reported counts just for the three end phases: Done gives Report while it is false and Decide
// once true, but RollingBack gives RollBack either way.
Resume ResumeFrom(const Journal& journal) {
  switch (journal.At) {
    case Phase::Idle:
    case Phase::Staged: return Resume::Decide;  // nothing was changed
    case Phase::Applying:
    case Phase::RollingBack: return Resume::RollBack;  // never applied again: what was cut short goes back
    case Phase::Soaking: return Resume::Soak;
    case Phase::Done:
    case Phase::RolledBack:
    case Phase::RollbackFailed: break;
  }
  // An end state: reported once, then a run decides anew.
  return journal.Reported ? Resume::Decide : Resume::Report;
}

}  // namespace vek::autoupdate
