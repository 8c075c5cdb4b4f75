#include "vek/base/run_lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace vek::base {
namespace {

TEST(RunLock, TempFolderIsTmpdirWhenSetAndNotEmpty) {
  EXPECT_EQ(RunLock::TempFolder(Env()), "/tmp");
  EXPECT_EQ(RunLock::TempFolder(Env(std::map<std::string, std::string>{{"TMPDIR", ""}})), "/tmp");
  EXPECT_EQ(RunLock::TempFolder(Env(std::map<std::string, std::string>{{"TMPDIR", "/var/tmp"}})), "/var/tmp");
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
