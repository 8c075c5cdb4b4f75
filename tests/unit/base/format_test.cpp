#include "vek/base/format.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vek::base {
namespace {

TEST(Sprintf, FillsPlaceholdersAndNeverReadsBeyondArguments) {
  struct Case {
    const char* format;
    std::vector<Arg> args;
    const char* want;
  } cases[] = {
      {"Export target is: %s", {"/tmp"}, "Export target is: /tmp"},
      {"%s - %v - %d", {"a", 1.5, 42}, "a - 1.5 - 42"},
      {"%v %v", {true, std::uint64_t{7}}, "true 7"},
      {"%q", {"p\"w"}, "\"p\\\"w\""},
      {"100%% done", {}, "100% done"},
      {"disk 100% full", {}, "disk 100% full"},              // a lone per-cent sign stays
      {"missing %s and %s", {"one"}, "missing one and %s"},  // no argument left: written as is
      {"odd %y", {"x"}, "odd %y"},
      {"trailing %", {}, "trailing %"},
      {"%-5s|%3d", {"ab", 7}, "ab   |  7"},
      {"%.2f", {2.0 / 3}, "0.67"},
      {"extra ignored", {"x"}, "extra ignored"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
  // Widths and precisions from a peer's text neither overflow nor fill memory: they stop at 999.
  std::vector<Arg> one{1};
  EXPECT_EQ(Sprintf("%9999999999d", one), std::string(998, ' ') + "1");
  std::vector<Arg> two{"x", 1.0};
  std::string wide = Sprintf("%1000000000s|%.99999999999f", two);
  EXPECT_TRUE(wide.starts_with(std::string(998, ' ') + "x|1.000")) << wide.substr(0, 1010);
  EXPECT_LE(wide.size(), 2100u);
}

}  // namespace
}  // namespace vek::base
