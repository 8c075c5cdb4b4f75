/*
 * Checks that loosely written versions parse into one normal text form, that malformed ones are
 * refused, and that Compare orders the parsed results.
 */
#include "vek/base/semver.hpp"

#include <gtest/gtest.h>

namespace vek::base {
namespace {

TEST(Version, ParsesLooseFormsAndPrintsTheTextForm) {
  // Missing numbers become zeros up to three, and a fourth is kept. A suffix needs no hyphen in
  // the input but gets one in the output: 2.0rc1 becomes 2.0.0-rc1.
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {{"1.41", "1.41.0"},
               {"v20.10.17", "20.10.17"},
               {"24.4.2-RC3", "24.4.2-RC3"},
               {"20.10.24+dfsg1", "20.10.24+dfsg1"},
               {"1.6.20~ds1", "1.6.20-~ds1"},
               {"1", "1.0.0"},
               {"1.2.3.4", "1.2.3.4"},
               {"2.0rc1", "2.0.0-rc1"}};
  for (const auto& c : cases) {
    auto v = Version::Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->String(), c.text) << c.in;
  }
  for (const char* bad : {"", "x1", "1..2", "1.2-", "1.2+", "1.2.3 "}) EXPECT_FALSE(Version::Parse(bad)) << bad;
}

TEST(Version, OrdersNumbersThenPreReleases) {
  // Numeric parts of a pre-release compare as numbers, so beta.2 comes before beta.11, and they
  // rank below words. What follows "+" does not count.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"24.4.2-RC3", "24.4.2", -1},
      {"24.4.2-RC3", "24.4.1", 1},
      {"1.6.5", "1.6.6", -1},
      {"1.6.20~ds1", "1.6.6", 1},
      {"1.41", "1.41.0", 0},
      {"1.40", "1.41", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+a", "1.0.0+b", 0},
      {"20.10.24+dfsg1", "20.10.17", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Version::Parse(c.a)->Compare(*Version::Parse(c.b)), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vek::base
