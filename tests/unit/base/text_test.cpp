#include "vek/base/text.hpp"

#include <gtest/gtest.h>

namespace vek::base {
namespace {

TEST(FormatDouble, ShortestWithGoExponentRule) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1.5e7, "1.5e+07"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {-2.25, "-2.25"},
      {3.8, "3.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
  EXPECT_EQ(Quote("line\nbreak\ttab\x01"), "\"line\\nbreak\\ttab\\x01\"");
  EXPECT_EQ(Quote("Espa\u0148ol \u2713"), "\"Espa\u0148ol \u2713\"");  // printable UTF-8 stays
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");
}

TEST(Text, MaskEachHidesEverySecretWholeAndSkipsEmptyOnes) {
  EXPECT_EQ(MaskEach("user pw-1 and pw-1 again", {"pw-1", ""}), "user *** and *** again");
  // A secret that holds another is masked whole, not around the shorter one.
  EXPECT_EQ(MaskEach("token=abc-secret-xyz", {"secret", "abc-secret-xyz"}), "token=***");
  // A secret whose mask spells it again is not masked forever.
  EXPECT_EQ(MaskEach("**", {"*"}), "******");
  EXPECT_EQ(MaskEach("nothing here", {}), "nothing here");
}

TEST(Text, Base64URLPadsAndUsesTheURLSafeAlphabet) {
  EXPECT_EQ(Base64URL("ab"), "YWI=");
  EXPECT_EQ(Base64URL("abc"), "YWJj");
  EXPECT_EQ(Base64URL("a"), "YQ==");
  EXPECT_EQ(Base64URL("s?>~"), "cz8-fg==");  // "+" and "/" in the standard alphabet
}

}  // namespace
// What a hostile text could do to a terminal is shown as text; the rest stays as it is.
TEST(EscapeControl, ControlsAndBrokenBytesAreShownAsText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain reg.example/redis:6", "plain reg.example/redis:6"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"line\rThe bundle is fine\n", "line\\x0dThe bundle is fine\\x0a"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2K",
       "csi\\u009b2K"},
      {"broken\xff", "broken\\xff"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.in;
}

}  // namespace vek::base
