#include "vek/base/run_lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace vek::base {
namespace {

// One folder for every run, whatever its TMPDIR: runs with different temporary folders exclude
// each other too.
TEST(RunLock, OneFolderForEveryRunWhateverItsTmpdir) {
  EXPECT_EQ(RunLock::RunFolder(Env()), "/run");
  EXPECT_EQ(RunLock::RunFolder(Env(std::map<std::string, std::string>{{"TMPDIR", "/var/tmp"}})), "/run");
  EXPECT_EQ(RunLock::RunFolder(Env(std::map<std::string, std::string>{{"VEK_RUN_FOLDER", ""}})), "/run");
  EXPECT_EQ(RunLock::RunFolder(Env(std::map<std::string, std::string>{{"VEK_RUN_FOLDER", "/srv/run"}})), "/srv/run");
}

TEST(RunLock, OnlyTheHolderRemovesTheFileAndOnlyOnce) {
  testing::TempDir dir;
  RunLock holder(dir.Path());
  EXPECT_FALSE(holder.checkLock());
  ASSERT_TRUE(holder.createLock());
  EXPECT_TRUE(holder.checkLock());

  RunLock second(dir.Path());
  EXPECT_FALSE(second.createLock());  // exclusive creation
  EXPECT_TRUE(second.CleanUp());      // not held: success, file left alone
  EXPECT_TRUE(std::filesystem::exists(dir / kLockFileName));

  EXPECT_TRUE(holder.CleanUp());
  EXPECT_FALSE(std::filesystem::exists(dir / kLockFileName));
  testing::WriteFile(dir / kLockFileName, "");  // someone else's lock now
  EXPECT_TRUE(holder.CleanUp());                // released already: nothing removed
  EXPECT_TRUE(std::filesystem::exists(dir / kLockFileName));
}

// The lock names its owner; a lock is taken over only when nobody holds it and the process it
// names is gone (or its number now belongs to another process).
TEST(RunLock, OnlyALockWhoseOwnerIsGoneIsRemoved) {
  testing::TempDir dir;
  auto lockFile = dir / kLockFileName;
  RunLock holder(dir.Path());
  ASSERT_TRUE(holder.createLock());
  ASSERT_TRUE(holder.Owner());
  EXPECT_EQ(holder.Owner()->Pid, ::getpid());
  EXPECT_EQ(holder.Owner()->Start, *ProcessStart(::getpid()));
  RunLock other(dir.Path());
  EXPECT_EQ(*other.RemoveStale(), std::nullopt);  // held
  EXPECT_TRUE(std::filesystem::exists(lockFile));
  ASSERT_TRUE(holder.CleanUp());

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);  // its number is free now
  struct Case {
    std::string content;
    bool stale;
  } cases[] = {
      {fmt::format("{} 12345\n", child), true},                                // gone
      {fmt::format("{} 1\n", ::getpid()), true},                               // the number reused
      {fmt::format("{} {}\n", ::getpid(), *ProcessStart(::getpid())), false},  // running, if unlocked
      {"", false},                                                             // names nobody
      {"garbage", false},
  };
  for (const auto& c : cases) {
    testing::WriteFile(lockFile, c.content);
    auto removed = other.RemoveStale();
    ASSERT_TRUE(removed) << c.content;
    EXPECT_EQ(removed->has_value(), c.stale) << c.content;
    EXPECT_EQ(std::filesystem::exists(lockFile), !c.stale) << c.content;
  }
  EXPECT_EQ(ProcessStart(child), std::nullopt);
}

// The lock names the process groups of the commands its run has running; a run that takes over
// the lock of one killed outright ends those groups (and nothing that only has a number once used
// by one of them).
TEST(RunLock, TheGroupsOfADeadOwnerAreEndedOnTakeOver) {
  testing::TempDir dir;
  RunLock holder(dir.Path());
  ASSERT_TRUE(holder.createLock());
  // A command in a group of its own, as commands are run.
  pid_t group = ::fork();
  if (group == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  ::setpgid(group, group);
  for (int i = 0; i < 100 && ::getpgid(group) != group; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  holder.NoteGroups({group});
  auto owner = holder.Owner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Pid, ::getpid());
  ASSERT_EQ(owner->Groups.size(), 1u);
  EXPECT_EQ(owner->Groups[0].Pid, group);
  EXPECT_EQ(owner->Groups[0].Start, *ProcessStart(group));

  // A mark whose start time is another's is left alone.
  LockOwner reused = *owner;
  reused.Groups[0].Start += 1;
  EXPECT_TRUE(RunLock::EndGroups(reused, std::chrono::milliseconds(100)).empty());
  EXPECT_EQ(::kill(group, 0), 0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunLock::EndGroups(*owner, std::chrono::seconds(5)), (std::vector<long>{group}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int status = 0;
  ASSERT_EQ(::waitpid(group, &status, 0), group);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ASSERT_TRUE(holder.CleanUp());
}

TEST(RunLock, ADanglingLinkOfThatNameRefusesTheLock) {
  testing::TempDir dir;
  std::filesystem::create_symlink(dir / "nowhere", dir / kLockFileName);
  RunLock lock(dir.Path());
  EXPECT_FALSE(lock.createLock());
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// Any local user can put a FIFO at the lock path: it counts as a lock and nothing blocks on it.
TEST(RunLock, AFifoAtThePathIsAHeldLockAndNeverBlocks) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / kLockFileName).c_str(), 0666), 0);
  RunLock lock(dir.Path());
  auto done = std::async(std::launch::async, [&] { return std::pair(lock.checkLock(), bool(lock.createLock())); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "blocked on the FIFO";
  EXPECT_EQ(done.get(), std::pair(true, false));
  EXPECT_EQ(*lock.RemoveStale(), std::nullopt);
}

// A release racing the creation (a signal during start-up) never leaves the file behind.
TEST(RunLock, AReleaseDuringCreationLeavesNoStaleLock) {
  testing::TempDir dir;
  for (int i = 0; i < 500; ++i) {
    RunLock lock(dir.Path());
    std::thread creator([&] { std::ignore = lock.createLock(); });
    std::thread watcher([&] { EXPECT_TRUE(lock.Close()); });
    creator.join();
    watcher.join();
    ASSERT_FALSE(std::filesystem::exists(dir / kLockFileName)) << "round " << i;
  }
}

TEST(RunLock, AReleaseThatFailsSaysSo) {
  testing::TempDir dir;
  RunLock lock(dir.Path());
  ASSERT_TRUE(lock.createLock());
  // Replace the file by a non-empty folder so that the removal fails.
  std::filesystem::remove(dir / kLockFileName);
  std::filesystem::create_directories(dir / kLockFileName / "inside");
  auto released = lock.CleanUp();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().Text().rfind("Can not remove lock file: remove ", 0), 0u) << released.error().Text();
  EXPECT_EQ(released.error().Text().back(), '!');
}

}  // namespace
}  // namespace vek::base
