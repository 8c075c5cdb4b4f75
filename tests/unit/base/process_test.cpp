#include "vek/base/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace vek::base {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, OutputStatusFolderAndStartFailures) {
  testing::TempDir dir;
  auto ok = RunProcess({"sh", "-c", "pwd; echo err >&2"}, {dir.Path().string(), 0ms, false});
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Output, dir.Path().string() + "\n");
  auto combined = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, {"", 0ms, true});
  EXPECT_EQ(combined.Output, "out\nerr\n");
  EXPECT_EQ(combined.ExitCode, 3);
  EXPECT_EQ(combined.Failure, "exit status 3");
  auto missing = RunProcess({"no-such-command-here"});
  EXPECT_EQ(missing.Failure, "fork/exec no-such-command-here: No such file or directory");
  // Arguments are passed as they are, never through a shell.
  EXPECT_EQ(RunProcess({"echo", "$HOME;", "`id`"}).Output, "$HOME; `id`\n");
}

TEST(RunProcess, TheGivenEnvironmentIsTheChildsAndItsPathFindsTheProgram) {
  testing::TempDir dir;
  std::ofstream(dir / "tool") << "#!/bin/sh\necho \"tool $VEK_MARK\"\n";
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  std::ofstream(dir / "plain") << "#!/bin/sh\necho not executable\n";
  Env env({{"PATH", "/nonexistent:" + dir.Path().string() + ":/usr/bin:/bin"}, {"VEK_MARK", "set"}});
  EXPECT_EQ(RunProcess({"tool"}, {.Environment = &env}).Output, "tool set\n");
  EXPECT_EQ(RunProcess({"sh", "-c", "echo \"$VEK_MARK\""}, {.Environment = &env}).Output, "set\n");
  // Only what the environment holds reaches the child; a program off its PATH is not found.
  Env bare(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(RunProcess({"sh", "-c", "echo \"[$HOME]\""}, {.Environment = &bare}).Output, "[]\n");
  EXPECT_EQ(RunProcess({"tool"}, {.Environment = &bare}).Failure, "fork/exec tool: No such file or directory");
  Env plainOnly(std::map<std::string, std::string>{{"PATH", dir.Path().string()}});
  EXPECT_FALSE(RunProcess({"plain"}, {.Environment = &plainOnly}).Ok());
  EXPECT_EQ(CapturedRunner(env)({(dir / "tool").string()}).Output, "tool set\n");
}

TEST(RunProcess, TimeLimitKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto slow = RunProcess({"sleep", "30"}, {"", 200ms, true});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(slow.TimedOut);
  EXPECT_EQ(slow.Failure, "signal: killed");
  // The runner of systemctl says what did not end.
  Env env;
  auto stuck = CapturedRunner(env, 200ms)({"sleep", "30"});
  EXPECT_EQ(stuck.Failure, "sleep 30 did not end within 200 ms and was stopped");
}

}  // namespace
}  // namespace vek::base
