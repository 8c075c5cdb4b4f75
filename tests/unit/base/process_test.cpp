#include "vek/base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace vek::base {
namespace {

using namespace std::chrono_literals;

// Whether process `pid` still runs (a zombie no longer does).
bool running(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The grandchild's pid from the output of "sleep 30 & echo $!".
long grandchild(const std::string& output) { return std::stol(output.substr(0, output.find('\n'))); }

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

  // The limit stops what the command started as well.
  auto parent = RunProcess({"sh", "-c", "sleep 30 & echo $!; wait"}, {"", 300ms, true});
  EXPECT_TRUE(parent.TimedOut);
  auto left = grandchild(parent.Output);
  for (int i = 0; i < 50 && running(left); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(left));
}

// On the run's signal every running command and what it started get the signal; one that
// stays past the grace time is killed with its group; nothing starts afterwards. 0 when all
// of it held.
int stopScenario() {
  auto polite = std::async(std::launch::async, [] {
    return RunProcess({"sh", "-c", "trap 'echo got-term; exit 7' TERM; sleep 30 & echo $!; wait"});
  });
  auto stubborn = std::async(std::launch::async, [] {
    return RunProcess({"sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"});
  });
  std::this_thread::sleep_for(500ms);  // both shells have set their traps
  auto started = std::chrono::steady_clock::now();
  auto stopped = StopChildren(SIGTERM, 1s);
  bool ok = stopped.size() == 2 && std::chrono::steady_clock::now() - started < 5s;
  auto first = polite.get();
  auto second = stubborn.get();
  ok = ok && first.Output.find("got-term") != std::string::npos && first.ExitCode == 7;
  ok = ok && second.Failure == "signal: killed";
  std::this_thread::sleep_for(200ms);
  ok = ok && !running(grandchild(first.Output)) && !running(grandchild(second.Output));
  ok = ok && RunProcess({"true"}).Failure == "fork/exec true: the run is ending";
  return ok ? 0 : 1;
}

// In a child process: no command could start in this one after it.
TEST(StopChildren, SignalsTheGroupThenKillsWhatStays) {
  EXPECT_EXIT(std::exit(stopScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vek::base
