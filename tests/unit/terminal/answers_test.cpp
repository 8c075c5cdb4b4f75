#include "vek/terminal/answers.hpp"

#include <gtest/gtest.h>

namespace vek::terminal {
namespace {

TEST(Answers, TheActivationQuestionTakesTheLanguagesYesLetter) {
  struct Case {
    const char *lang, *answer;
    bool yes;
  } cases[] = {
      {"en", "y", true},    {"en", "Y", true},  {"es", "s", true},    {"es", "S", true},  {"es", "y", true},
      {"pt_BR", "s", true}, {"fr", "O", true},  {"fr", "o", true},    {"en", "s", false}, {"en", "o", false},
      {"es", "o", false},   {"fr", "s", false}, {"en", "yes", false}, {"en", "", false},  {"en", " y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswersYes(c.answer, c.lang), c.yes) << c.lang << " '" << c.answer << "'";
}

}  // namespace
}  // namespace vek::terminal
