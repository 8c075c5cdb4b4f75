/*
 * Checks how a typed answer is classed as yes or no. AnswersYes depends on the chosen language,
 * whereas AnswersNo takes no language and accepts the words of all of them.
 */
#include "vek/terminal/answers.hpp"

#include <gtest/gtest.h>

namespace vek::terminal {
namespace {

TEST(Answers, YesWordsOfTheChosenLanguage) {
  // The same letter changes meaning with the language: "s" is yes for es, pt and pt_BR but not for
  // en or fr. Nothing is trimmed, so " y" fails.
  struct Case {
    const char *lang, *answer;
    bool yes;
  } cases[] = {
      {"en", "y", true},         {"en", "Y", true},    {"en", "yes", true},  {"en", "YES", true},
      {"es", "s", true},         {"es", "S", true},    {"es", "y", true},    {"es", "s\u00ed", true},
      {"es", "S\u00cd", true},   {"es", "si", true},   {"pt", "s", true},    {"pt", "S", true},
      {"pt", "sim", true},       {"pt_BR", "s", true}, {"fr", "O", true},    {"fr", "oui", true},
      {"en", "s", false},        {"en", "o", false},   {"en", "sim", false}, {"es", "o", false},
      {"fr", "s", false},        {"en", "", false},    {"en", " y", false},  {"en", "yess", false},
      {"pt", "n\u00e3o", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswersYes(c.answer, c.lang), c.yes) << c.lang << " '" << c.answer << "'";
}

TEST(Answers, NoWordsOfEveryLanguage) {
  for (const char* no : {"n", "N", "no", "No", "NO", "non", "Non", "n\u00e3o", "N\u00c3O", "nao"})
    EXPECT_TRUE(AnswersNo(no)) << no;
  // An empty answer is neither yes nor no, and a prefix such as "nã" does not count as "não".
  for (const char* other : {"", "y", "yes", "s", "o", "nope", " n", "n\u00e3"}) EXPECT_FALSE(AnswersNo(other)) << other;
}

}  // namespace
}  // namespace vek::terminal
