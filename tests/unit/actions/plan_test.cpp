// The plan's judgement of each service: what compose would deploy against the containers the
// engine runs, steps out; and compose's list of service hashes read.

#include "vek/actions/plan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vek::actions {
namespace {

using runtime::DeployedContainer;

// Flattens each step to "action subject: why", so that one comparison checks the wording, the
// number and the order of the steps.
std::vector<std::string> steps(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.Steps) out.push_back(s.Action + " " + s.Subject + ": " + s.Why);
  return out;
}

TEST(PlanServices, EachServiceAgainstItsContainers) {
  const std::map<std::string, ComposeService> wanted = {
      {"cbot", {"reg/cbot:2", 2, "h-cbot"}},
      {"fpm", {"reg/fpm:1", 1, "h-fpm-new"}},
      {"redis", {"reg/redis:6", 1, "h-redis"}},
      {"api", {"reg/api:1", 1, "h-api"}},
      {"jmeter2", {"reg/jmeter:1", 0, "h-j"}},
      {"tls", {"reg/tls:1", 1, "h-tls"}},
      {"web", {"reg/web:1", 1, "h-web", "sha256:bbbbbbbbbbbbbbbbbbbbbbbb"}}};
  const std::vector<DeployedContainer> running = {
      {"c1", "cbot", 1, "h-cbot-old", "reg/cbot:1", "running"},  // another image
      {"f1", "fpm", 1, "h-fpm-old", "reg/fpm:1", "running"},     // same image, other settings
      {"r1", "redis", 1, "h-redis", "reg/redis:6", "running"},   // the same
      {"a1", "api", 1, "h-api", "reg/api:1", "exited"},          // the same, stopped
      {"a2", "api", 2, "h-api", "reg/api:1", "running"},         // beyond the replicas
      {"j1", "jmeter2", 1, "h-j", "reg/jmeter:1", "running"},    // none asked for
      {"o1", "old", 1, "h-old", "reg/old:1", "running"},         // no longer wanted
      // The same settings, but its tag names another image now (rebuilt under the same tag).
      {"w1", "web", 1, "h-web", "reg/web:1", "running", "sha256:aaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  Plan plan{"update"};
  PlanServices(wanted, running, plan);
  EXPECT_EQ(steps(plan), (std::vector<std::string>{
                             "start api: unchanged, exited",
                             "remove api-2: beyond the replicas the values ask for",
                             "recreate cbot: image reg/cbot:1 → reg/cbot:2",
                             "create cbot-2: a replica more than the engine runs",
                             "recreate fpm: its configuration changed (environment, mounts or settings)",
                             "remove jmeter2: the values run no replica of it",
                             "keep redis: unchanged and running",
                             "create tls: not on the engine (image reg/tls:1)",
                             "recreate web: its image changes under the same tag: reg/web:1 names "
                             "sha256:bbbbbbbbbbbb, the container runs sha256:aaaaaaaaaaaa",
                             "remove old: not part of the checkpoint's profile and values any more",
                         }));
  EXPECT_TRUE(plan.Changes());

  Plan same{"start"};
  PlanServices({{"redis", {"reg/redis:6", 1, "h-redis"}}}, {running[2]}, same);
  EXPECT_FALSE(same.Changes());
}

TEST(PlanServices, ComposeHashesAreReadLineByLine) {
  // Only lines of exactly two words are taken; the empty line, the longer one and the single word
  // are skipped without an error.
  EXPECT_EQ(runtime::ReadServiceHashes("cbot 1f2e\nphp-checks 99aa\n\nnoise with three words\nalone\n"),
            (std::map<std::string, std::string>{{"cbot", "1f2e"}, {"php-checks", "99aa"}}));
}

// On a swarm each service of the stack file against the swarm's definition of it: the image
// without the digest the deploy pinned, the environment by its keys only (a value may be a
// secret), the replicas.
TEST(PlanStackServices, EachServiceAgainstTheSwarmsDefinition) {
  // The environment is given once as a map and once as a list, and both forms must be read.
  // Services without a deploy section count as one replica: redis is kept below against a swarm
  // definition with 1.
  auto wanted = ReadStackFile(R"(services:
  cbot:
    image: reg/cbot:2
    environment: {API_TOKEN: new-secret-1, MODE: fast}
    deploy: {replicas: 2}
  fpm:
    image: reg/fpm:1
    environment: [A=1]
  redis:
    image: reg/redis:6
  api:
    image: reg/api:1
)");
  ASSERT_TRUE(wanted) << wanted.error().Text();
  // The swarm's names carry the vek_ prefix, which the steps leave out. fpm differs from the stack
  // file only by its pinned digest, so it must be kept. An environment that is not a list and an
  // entry that is not an object must not stop the reading.
  const nlohmann::json services = nlohmann::json::parse(R"([
    {"Spec": {"Name": "vek_cbot", "Mode": {"Replicated": {"Replicas": 1}},
              "TaskTemplate": {"ContainerSpec": {"Image": "reg/cbot:1@sha256:aa", "Env": ["MODE=fast", "API_TOKEN=old-secret-0"]}}}},
    {"Spec": {"Name": "vek_fpm", "Mode": {"Replicated": {"Replicas": 1}},
              "TaskTemplate": {"ContainerSpec": {"Image": "reg/fpm:1@sha256:bb", "Env": ["A=1"]}}}},
    {"Spec": {"Name": "vek_redis", "Mode": {"Replicated": {"Replicas": 1}},
              "TaskTemplate": {"ContainerSpec": {"Image": "reg/redis:6"}}}},
    {"Spec": {"Name": "vek_old", "Mode": {"Replicated": {"Replicas": 1}},
              "TaskTemplate": {"ContainerSpec": {"Image": "reg/old:1", "Env": "not a list"}}}},
    "not a service"
  ])");
  Plan plan{"update"};
  PlanStackServices(*wanted, runtime::ReadStackSpecs(services), plan);
  // cbot collects its three differences in one step. MODE is fast on both sides, though listed in
  // another order, so API_TOKEN is the only key named.
  EXPECT_EQ(steps(plan), (std::vector<std::string>{
                             "create api: not in the stack (image reg/api:1)",
                             "update cbot: image reg/cbot:1 → reg/cbot:2; environment: API_TOKEN; replicas 1 → 2",
                             "keep fpm: its definition is the same",
                             "keep redis: its definition is the same",
                             "remove old: not part of the checkpoint's profile and values any more",
                         }));
  // Both the old and the new token value contain "secret", so this catches either one leaking into
  // a reason.
  for (const auto& step : plan.Steps) EXPECT_EQ(step.Why.find("secret"), std::string::npos) << step.Why;
  // The services must be a map by name; a list is refused.
  EXPECT_FALSE(ReadStackFile("services: [1, 2]"));
}

}  // namespace
}  // namespace vek::actions
