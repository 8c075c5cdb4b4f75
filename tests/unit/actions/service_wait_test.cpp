#include "vek/actions/service_wait.hpp"

#include <gtest/gtest.h>

#include "vek/actions/swarm_stack.hpp"
#include "vek/base/env.hpp"
#include "vek/cmd/option_groups.hpp"

namespace vek::actions {
namespace {

using namespace std::chrono_literals;

TEST(ServiceWait, JudgesEachService) {
  const auto now = std::chrono::system_clock::now();
  const WaitOptions wait{10s, 180s};
  const WaitOptions oneLook{10s, 0s};
  auto service = [&](std::string state, int exitCode, int restarts, std::string health, std::string policy,
                     std::chrono::seconds up) {
    runtime::ContainerState s;
    s.Name = "svc";
    s.State = std::move(state);
    s.ExitCode = exitCode;
    s.RestartCount = restarts;
    s.Health = std::move(health);
    s.RestartPolicy = std::move(policy);
    s.StartedAt = now - up;
    return s;
  };
  struct Case {
    const char* what;
    runtime::ContainerState s;
    int restartsBefore;
    WaitOptions options;
    Readiness want;
    const char* why;
  } cases[] = {
      {"up for the settle window", service("running", 0, 0, "", "always", 12s), 0, wait, Readiness::Ready, ""},
      {"just started", service("running", 0, 0, "", "always", 3s), 0, wait, Readiness::Waiting, "up for 3s of 10s"},
      {"healthy and settled", service("running", 0, 0, "healthy", "always", 20s), 0, wait, Readiness::Ready, ""},
      {"health check pending", service("running", 0, 0, "starting", "always", 20s), 0, wait, Readiness::Waiting,
       "health check not passed yet"},
      {"unhealthy", service("running", 0, 0, "unhealthy", "always", 20s), 0, wait, Readiness::Waiting, "unhealthy"},
      {"restarted before the wait, settled since", service("running", 0, 5, "", "always", 30s), 5, wait,
       Readiness::Ready, ""},
      {"a crash loop", service("restarting", 1, 7, "", "always", 0s), 4, wait, Readiness::Failed,
       "restarted 3 times while waiting"},
      {"restarting", service("restarting", 1, 1, "", "always", 0s), 0, wait, Readiness::Waiting, "restarting"},
      {"exited, to be restarted", service("exited", 2, 1, "", "unless-stopped", 0s), 0, wait, Readiness::Waiting,
       "exited with code 2, to be restarted"},
      {"exited for good", service("exited", 2, 0, "", "no", 0s), 0, wait, Readiness::Failed, "exited with code 2"},
      {"a one-shot service done", service("exited", 0, 0, "", "no", 0s), 0, wait, Readiness::Ready, ""},
      {"created only", service("created", 0, 0, "", "always", 0s), 0, wait, Readiness::Waiting, "created"},
      {"one look: running", service("running", 0, 0, "", "always", 0s), 0, oneLook, Readiness::Ready, ""},
      {"one look: exited", service("exited", 0, 0, "", "no", 0s), 0, oneLook, Readiness::Failed, "exited"},
  };
  for (const auto& c : cases) {
    Judgement judged = Judge(c.s, c.restartsBefore, now, c.options);
    EXPECT_EQ(judged.State, c.want) << c.what;
    EXPECT_EQ(judged.Why, c.why) << c.what;
  }
}

// A swarm's rollout is bounded by compose's limit, or by the wait and a minute more when that is
// longer: a short wait (--wait-timeout 0 gives 60 s) never cuts off a first install's pulls on
// every worker.
TEST(ServiceWait, AStackRolloutHasAtLeastComposesLimit) {
  using namespace std::chrono;
  struct Case {
    seconds wait;
    nanoseconds want;
  } cases[] = {{0s, 10min}, {180s, 10min}, {15min, 16min}};
  for (const auto& c : cases)
    EXPECT_EQ(StackDeployLimit(10min, ConvergeLimitFor(WaitOptions{10s, c.wait})), c.want) << c.wait.count();
}

TEST(ServiceWait, OptionsFromTheCommandLineOrTheEnvironment) {
  base::Env none(std::map<std::string, std::string>{});
  base::Env env(std::map<std::string, std::string>{{"VEK_WAIT_TIMEOUT", "90s"}, {"VEK_WAIT_SETTLE", "2s"}});
  auto defaults = cmd::resolveWait({}, none);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Limit, 180s);
  EXPECT_EQ(defaults->Settle, 10s);
  auto fromEnv = cmd::resolveWait({}, env);
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->Limit, 90s);
  EXPECT_EQ(fromEnv->Settle, 2s);
  auto given = cmd::resolveWait({"0", "1.5s"}, env);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Limit, 0s);
  EXPECT_EQ(given->Settle, 2s);  // rounded up to whole seconds
  auto wrong = cmd::resolveWait({"soon", ""}, none);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("--wait-timeout \"soon\" is not a duration"), std::string::npos)
      << wrong.error().Text();
  auto wrongEnv = cmd::resolveWait({}, base::Env(std::map<std::string, std::string>{{"VEK_WAIT_SETTLE", "10m5"}}));
  ASSERT_FALSE(wrongEnv);
  EXPECT_NE(wrongEnv.error().Text().find("VEK_WAIT_SETTLE \"10m5\""), std::string::npos) << wrongEnv.error().Text();
  // A plain number is seconds, as compose's --wait-timeout takes it.
  auto seconds = cmd::resolveWait({"25", ""}, base::Env(std::map<std::string, std::string>{{"VEK_WAIT_SETTLE", "3"}}));
  ASSERT_TRUE(seconds) << seconds.error().Text();
  EXPECT_EQ(seconds->Limit, 25s);
  EXPECT_EQ(seconds->Settle, 3s);
  EXPECT_EQ(cmd::resolveWait({"", "2.5"}, none)->Settle, 3s);
}

}  // namespace
}  // namespace vek::actions
