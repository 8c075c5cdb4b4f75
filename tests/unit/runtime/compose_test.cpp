// The compose command line and its runner's time limit.

#include "vek/runtime/compose.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_dir.hpp"
#include "vek/base/env.hpp"

namespace vek::runtime {
namespace {

TEST(Compose, BuilderAndTheRunnersTimeLimit) {
  EXPECT_EQ(NewBuilder().SetPublicProfile().Build(),
            (std::vector<std::string>{"compose", "--profile", "public", "up", "-d"}));
  EXPECT_EQ(NewBuilder().SetVAVEProfile().Build(),
            (std::vector<std::string>{"compose", "--profile", "vave", "up", "-d"}));
  EXPECT_EQ(NewBuilder().Build(), (std::vector<std::string>{"compose", "up", "-d"}));
  // A stand-in `docker` first on the search path that never ends.
  testing::TempDir dir;
  testing::WriteFile(dir / "docker", "#!/bin/sh\necho started\nexec sleep 30\n");
  ::chmod((dir / "docker").c_str(), 0755);
  base::Env env({{"PATH", dir.Path().string() + ":/usr/bin:/bin"}});
  auto start = std::chrono::steady_clock::now();
  auto slow = RunCompose({"compose", "up", "-d"}, dir.Path().string(), "300ms", env);
  auto bad = RunCompose({"compose"}, dir.Path().string(), "ten minutes", env);
  ASSERT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(slow.error().As<base::DockerError>());
  EXPECT_EQ(slow.error().Text(), "Error message: signal: killed, Output: started\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "time: invalid duration \"ten minutes\"");
}

// compose takes the process environment before .env and its own COMPOSE_* settings from it:
// the installer hands on only what reaches the engine.
TEST(Compose, RunsWithTheEngineVariablesAndNothingElse) {
  testing::TempDir dir;
  testing::WriteFile(dir / "docker", "#!/bin/sh\nenv | sort\n");
  ::chmod((dir / "docker").c_str(), 0755);
  base::Env env({{"PATH", dir.Path().string() + ":/usr/bin:/bin"},
                 {"HOME", "/root"},
                 {"DOCKER_HOST", "unix:///run/other.sock"},
                 {"DOCKER_CONFIG", "/run/vek-login"},
                 {"REGISTRY", "elsewhere.example"},
                 {"COMPOSE_PROJECT_NAME", "second"},
                 {"VEK_PROXY_PASSWORD", "left-over"},
                 {"HTTPS_PROXY", "http://proxy:3128"}});
  auto ran = RunCompose({"compose", "up", "-d"}, dir.Path().string(), std::nullopt, env);
  ASSERT_TRUE(ran) << ran.error().Text();
  for (const char* kept : {"DOCKER_HOST=unix:///run/other.sock\n", "DOCKER_CONFIG=/run/vek-login\n", "HOME=/root\n"})
    EXPECT_NE(ran->find(kept), std::string::npos) << *ran;
  for (const char* dropped : {"REGISTRY", "COMPOSE_PROJECT_NAME", "VEK_PROXY_PASSWORD", "HTTPS_PROXY"})
    EXPECT_EQ(ran->find(dropped), std::string::npos) << dropped << "\n" << *ran;
}

}  // namespace
}  // namespace vek::runtime
