#include "vek/autoupdate/soak.hpp"

#include <gtest/gtest.h>

namespace vek::autoupdate {
namespace {

using namespace std::chrono_literals;
using runtime::ContainerState;

const auto kStart = std::chrono::system_clock::time_point(1800000000s);

ContainerState container(const std::string& name, const std::string& health = "healthy", int streak = 0,
                         int restarts = 0, const std::string& state = "running") {
  ContainerState c;
  c.Name = name;
  c.State = state;
  c.Health = health;
  c.FailingStreak = streak;
  c.RestartCount = restarts;
  return c;
}

// The soak over looks as the engine recorded them, a look every ten seconds: the cbot's own
// states change, the redis beside it stays healthy and has no health check.
TEST(AutoUpdateSoak, ATransientFailureHoldsAndALastingOneFails) {
  struct Case {
    const char* name;
    std::vector<ContainerState> cbot;  // cbot at each look
    bool held;
    const char* evidence;
    int at;  // the look the failure was seen at
  } cases[] = {
      {"healthy throughout", {container("cbot"), container("cbot"), container("cbot")}, true, "", 0},
      {"one failed check, then passing",
       {container("cbot"), container("cbot", "healthy", 1), container("cbot", "healthy", 0)},
       true,
       "",
       0},
      {"two failures in a row",
       {container("cbot"), container("cbot", "healthy", 1), container("cbot", "healthy", 2), container("cbot")},
       false,
       "its health check failed 2 times in a row",
       2},
      {"unhealthy", {container("cbot"), container("cbot", "unhealthy", 3)}, false, "failed 3 times in a row", 1},
      {"a slow start inside the start period",
       {container("cbot", "starting"), container("cbot", "starting"), container("cbot")},
       true,
       "",
       0},
      {"still starting at the end",
       {container("cbot", "starting"), container("cbot", "starting")},
       false,
       "still \"starting\" at the end of the soak",
       1},
      {"restarted",
       {container("cbot"), container("cbot", "healthy", 0, 1), container("cbot", "healthy", 0, 1)},
       false,
       "it restarted during the soak (1 restarts)",
       1},
      {"exited", {container("cbot"), container("cbot", "", 0, 0, "exited")}, false, "it exited with status 0", 1},
      {"restarting", {container("cbot"), container("cbot", "", 0, 0, "restarting")}, false, "it is restarting", 1},
  };
  for (const auto& c : cases) {
    std::vector<SoakLook> looks;
    for (std::size_t i = 0; i < c.cbot.size(); ++i)
      looks.push_back({kStart + std::chrono::seconds(10 * i), {container("redis", ""), c.cbot[i]}});
    auto verdict = JudgeSoak(looks);
    EXPECT_EQ(verdict.Held, c.held) << c.name << ": " << verdict.Evidence;
    if (c.held) continue;
    EXPECT_EQ(verdict.Service, "cbot") << c.name;
    EXPECT_NE(verdict.Evidence.find(c.evidence), std::string::npos) << c.name << ": " << verdict.Evidence;
    EXPECT_EQ(verdict.When, kStart + std::chrono::seconds(10 * c.at)) << c.name;
  }
  // A container the soak began with and a later look does not find; a soak that saw nothing.
  auto gone =
      JudgeSoak({{kStart, {container("redis", ""), container("cbot")}}, {kStart + 10s, {container("redis", "")}}});
  EXPECT_FALSE(gone.Held);
  EXPECT_EQ(gone.Evidence, "it is gone");
  EXPECT_FALSE(JudgeSoak({}).Held);
}

}  // namespace
}  // namespace vek::autoupdate
