#include "vek/base/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace vek::base {
namespace {

// A process ID that certainly ran and is certainly gone.
pid_t deadProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct ScratchTest : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedUmask mask{0};
  Env env{std::map<std::string, std::string>{{"VEK_RUN_FOLDER", dir.Path().string()}}};
  std::filesystem::path privateFolder = dir / "vek-installer";
};

// Scratch folders live in a root-only folder; what a killed run left is removed, what a live run
// holds and what this program did not make stay.
TEST_F(ScratchTest, PrivateFolderHoldsTheRunsFoldersAndStaleOnesGo) {
  std::filesystem::create_directories(privateFolder);
  ::chmod(privateFolder.c_str(), 0755);
  auto stale = privateFolder / ("vek-plan." + std::to_string(deadProcess()) + ".abcdef");
  auto live = privateFolder / ("vek-plan." + std::to_string(::getppid()) + ".abcdef");
  auto otherKind = privateFolder / ("vek-docker-config." + std::to_string(deadProcess()) + ".abcdef");
  auto foreign = privateFolder / "vek-plan.notapid";
  for (const auto& p : {stale, live, otherKind, foreign}) std::filesystem::create_directories(p);

  auto made = MakePrivateScratch(env, "vek-plan");
  ASSERT_TRUE(made) << made.error().Text();
  struct stat st {};
  ::lstat(privateFolder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // narrowed
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_EQ(std::filesystem::path(*made).parent_path(), privateFolder);
  EXPECT_TRUE(
      std::filesystem::path(*made).filename().string().starts_with("vek-plan." + std::to_string(::getpid()) + "."));
  EXPECT_FALSE(std::filesystem::exists(stale));
  for (const auto& p : {live, otherKind, foreign}) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  RemoveNow(*made);
  EXPECT_FALSE(std::filesystem::exists(*made));
  EXPECT_TRUE(std::filesystem::exists(privateFolder));  // the others' folders keep it

  // Alone in it, the run's folder takes the private folder with it.
  std::filesystem::remove_all(privateFolder);
  auto alone = MakePrivateScratch(env, "vek-plan");
  ASSERT_TRUE(alone);
  RemoveMarkedPaths();
  EXPECT_FALSE(std::filesystem::exists(privateFolder));
}

TEST_F(ScratchTest, APrivateFolderThatIsNotOursIsRefused) {
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", privateFolder);
  auto linked = MakePrivateScratch(env, "vek-plan");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), privateFolder.string() + " is not a folder of user 0 alone: remove it");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

  std::filesystem::remove(privateFolder);
  std::filesystem::create_directories(privateFolder);
  ASSERT_EQ(::chown(privateFolder.c_str(), 1010, 1010), 0);
  EXPECT_FALSE(MakePrivateScratch(env, "vek-plan"));
}

}  // namespace
}  // namespace vek::base
