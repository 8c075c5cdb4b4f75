/*
 * Checks which step a restarted run takes for each recorded phase, and that a journal survives
 * being written and read back. Both tests get their text from JournalText, so ParseJournal is
 * tried on the writer's own output before the second test spoils it one field at a time.
 */
#include "vek/autoupdate/journal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vek::autoupdate {
namespace {

// A run killed in any phase is taken up one way: nothing applied twice, one report per end.
TEST(AutoUpdateJournal, AKilledRunIsTakenUpInOneWay) {
  struct Case {
    Phase at;
    bool reported;
    Resume want;
  } cases[] = {
      {Phase::Idle, false, Resume::Decide},          {Phase::Staged, false, Resume::Decide},
      {Phase::Applying, false, Resume::RollBack},    {Phase::Soaking, false, Resume::Soak},
      {Phase::RollingBack, false, Resume::RollBack}, {Phase::Done, false, Resume::Report},
      {Phase::Done, true, Resume::Decide},           {Phase::RolledBack, false, Resume::Report},
      {Phase::RolledBack, true, Resume::Decide},     {Phase::RollbackFailed, false, Resume::Report},
      {Phase::RollbackFailed, true, Resume::Decide},
  };
  for (const auto& c : cases) {
    // The flag decides only for the end phases: Done with false gives Report, Done with true gives
    // Decide.
    Journal journal{c.at, "24.4.3", "2027-01-09T00:41:17Z", "", c.reported};
    EXPECT_EQ(ResumeFrom(journal), c.want) << PhaseName(c.at) << (c.reported ? ", reported" : "");
    // What is written reads back the same.
    auto read = ParseJournal(JournalText(journal));
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(JournalText(*read), JournalText(journal));
  }
}

TEST(AutoUpdateJournal, AJournalThatDoesNotReadIsRefused) {
  const std::string good =
      JournalText({Phase::RolledBack, "24.4.3", "2027-01-09T00:41:17Z", "cbot: it exited with status 1", false});
  // The unary plus turns each lambda into a plain function pointer; four closure types would leave
  // the loop no common element type.
  for (auto spoil :
       {+[](nlohmann::json& j) { j["phase"] = "half-done"; }, +[](nlohmann::json& j) { j.erase("version"); },
        +[](nlohmann::json& j) { j["reported"] = "no"; }, +[](nlohmann::json& j) { j["entered"] = 7; }}) {
    // Parsed anew each round, so one spoiled field is the only defect.
    auto j = nlohmann::json::parse(good);
    spoil(j);
    EXPECT_FALSE(ParseJournal(j.dump())) << j.dump();
  }
  // Valid JSON that is no object, then an object cut short.
  EXPECT_FALSE(ParseJournal("[]"));
  EXPECT_FALSE(ParseJournal("{\"phase\": "));
}

}  // namespace
}  // namespace vek::autoupdate
