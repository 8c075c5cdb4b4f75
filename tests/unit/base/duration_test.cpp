/*
 * Checks ParseDuration on texts it accepts, comparing exact durations, and on texts it refuses,
 * comparing the whole message.
 */
#include "vek/base/duration.hpp"

#include <gtest/gtest.h>

namespace vek::base {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, SequencesFractionsAndUnits) {
  // The parts of a sequence add up: 1m0.5s is 60000 ms plus 500 ms. A bare 0 needs no unit, while
  // a bare 30 is refused below.
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"30s", 30s}, {"10m", 10min}, {"1h30m", 90min}, {"1.5h", 90min}, {"500ms", 500ms}, {"2us", 2us},
      {"7ns", 7ns}, {"0", 0s},      {"-1m", -1min},   {".5s", 500ms},  {"1.s", 1s},      {"1m0.5s", 60500ms},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(ParseDuration, ErrorsSayWhatIsWrong) {
  // Signed 64-bit nanoseconds end near 2.5 million hours, so 99999999999h must be refused instead
  // of wrapping round.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"30", "time: missing unit in duration \"30\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
      {".s", "time: invalid duration \".s\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace vek::base
