#include "vek/base/run_lock.hpp"

#include <gtest/gtest.h>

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

TEST(RunLock, ADanglingLinkOfThatNameRefusesTheLock) {
  testing::TempDir dir;
  std::filesystem::create_symlink(dir / "nowhere", dir / kLockFileName);
  RunLock lock(dir.Path());
  EXPECT_FALSE(lock.createLock());
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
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
