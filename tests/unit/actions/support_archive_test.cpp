#include "vek/actions/support_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"
#include "vek/base/process.hpp"

namespace vek::actions {
namespace {

TEST(RemoveSecrets, EveryOccurrenceLongestFirst) {
  EXPECT_EQ(RemoveSecrets("pw=abcdef and abc, abcdef again", {"abc", "abcdef"}), "pw=*** and ***, *** again");
  EXPECT_EQ(RemoveSecrets("nothing here", {"zzz", ""}), "nothing here");
  EXPECT_EQ(RemoveSecrets("aaaa", {"aa"}), "******");  // replaced text is not searched again
}

// The support archive is one 0600 tar.gz with the files under vek-doctor/, each without the secrets;
// a file already at the path is left alone.
TEST(SupportArchive, OneFileOfMode0600WithoutTheSecrets) {
  testing::TempDir dir;
  const std::string path = (dir / "support.tar.gz").string();
  auto written = WriteSupportArchive(
      path,
      {{"cache.json", R"({"secret":"s3cret-station","x":"s3cret-station"})"}, {"logs/a b.log", "token tok-123\n"}},
      {"s3cret-station", "tok-123"});
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(*written, (std::vector<std::string>{"cache.json", "logs/a b.log"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::create_directories(dir / "out");
  ASSERT_TRUE(base::RunProcess({"tar", "-xzf", path, "-C", (dir / "out").string()}).Ok());
  EXPECT_EQ(testing::ReadFile(dir / "out" / "vek-doctor" / "cache.json"), R"({"secret":"***","x":"***"})");
  EXPECT_EQ(testing::ReadFile(dir / "out" / "vek-doctor" / "logs" / "a b.log"), "token ***\n");
  // Nothing is left beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) entries += entry.path().filename() != "out";
  EXPECT_EQ(entries, 1);

  auto again = WriteSupportArchive(path, {{"x", "y"}}, {});
  EXPECT_FALSE(again);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// The archive goes through the file the run made: a link put at its path meanwhile (another
// user in a shared folder) is never written through, nor is its target's mode changed.
TEST(SupportArchive, ALinkPutAtItsPathMeanwhileIsNotFollowed) {
  testing::TempDir dir;
  const auto path = dir / "support.tar.gz";
  const auto victim = dir / "victim";
  testing::WriteFile(victim, "untouched");
  ::chmod(victim.c_str(), 0644);
  std::atomic<bool> swapped = false;
  std::thread swapper([&] {
    for (int i = 0; i < 200000 && !swapped; ++i) {
      if (::unlink(path.c_str()) != 0) continue;
      std::filesystem::create_symlink(victim, path);
      swapped = true;
    }
  });
  auto written = WriteSupportArchive(path.string(), {{"big.log", std::string(1 << 20, 'x')}}, {});
  swapper.join();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(testing::ReadFile(victim), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ignore = written;
}

}  // namespace
}  // namespace vek::actions
