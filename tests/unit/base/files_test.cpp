/*
 * Checks the file helpers against a real temporary folder, looking at modes, owners and contents
 * after each call. SaveFile gets the closest look: it has to replace whatever stands at the path,
 * keep secrets at 0600 and leave nothing behind when it fails. The tree walks of Chmod and Chown
 * are checked on small trees, the failing walk in a child process with fewer rights. Several
 * checks need root, since they give files to another user or enter a folder without a search bit.
 */
#include "vek/base/files.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace vek::base {
namespace {

// Uses lstat, so a link would show its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits as well, so a stray one fails a comparison.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The umask is zero so that the modes seen are the ones the helpers asked for; under 022 a folder
// made with 0775 would come out as 0755.
struct FilesTest : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedUmask mask{0};
};

TEST_F(FilesTest, CreateFolderMakesParentsAndLeavesWhatStands) {
  auto nested = (dir / "a" / "b" / "c").string();
  ASSERT_TRUE(CreateFolder(nested, 0775));
  // The parents made on the way get the requested mode too, not just the last folder.
  EXPECT_EQ(modeOf(dir / "a"), 0775u);
  EXPECT_EQ(modeOf(nested), 0775u);
  testing::WriteFile(dir / "file", "x");
  // Anything already at the path counts as success, even a plain file, and it is left as it is.
  EXPECT_TRUE(CreateFolder((dir / "file").string(), 0775));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file"));
  EXPECT_TRUE(FolderOrFileExists((dir / "file").string()));
  EXPECT_FALSE(FolderOrFileExists((dir / "nothing").string()));
}

TEST_F(FilesTest, SaveFileModesAndReplacement) {
  auto folder = (dir / "app").string();
  SaveFile("krb5.conf", "first", folder);
  EXPECT_EQ(modeOf(folder), 0644u);  // the folder gets no search bit
  EXPECT_EQ(modeOf(dir / "app" / "krb5.conf"), 0775u);
  // Shorter than "first", so leftover bytes of the old content would show.
  SaveFile("krb5.conf", "2nd", folder);
  EXPECT_EQ(testing::ReadFile(dir / "app" / "krb5.conf"), "2nd");

  testing::WriteFile(dir / "app" / ".env", "old secret, longer");
  ::chmod((dir / "app" / ".env").c_str(), 0644);
  SaveFile(".env", "A=1\n", folder);
  SaveFile("values.yaml", "a: 1\n", folder);
  EXPECT_EQ(testing::ReadFile(dir / "app" / ".env"), "A=1\n");
  EXPECT_EQ(modeOf(dir / "app" / ".env"), 0600u);
  EXPECT_EQ(modeOf(dir / "app" / "values.yaml"), 0600u);
}

// A rendered file is always written or the failure names it: a link at its place is replaced,
// never followed, and a secret never sits in a file with a wider mode.
TEST_F(FilesTest, SaveFileReplacesWhatStandsOrSaysWhy) {
  auto folder = (dir / "app").string();
  std::filesystem::create_directories(folder);
  testing::WriteFile(dir / "elsewhere", "untouched");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "app" / ".env");
  ASSERT_TRUE(SaveFile(".env", "TOKEN=1\n", folder));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "app" / ".env"));
  EXPECT_EQ(testing::ReadFile(dir / "app" / ".env"), "TOKEN=1\n");
  EXPECT_EQ(testing::ReadFile(dir / "elsewhere"), "untouched");

  // An existing 0644 file is never opened for the secret: a new 0600 file takes its place.
  testing::WriteFile(dir / "app" / "values.yaml", "old");
  ::chmod((dir / "app" / "values.yaml").c_str(), 0644);
  struct stat before {
  }, after{};
  ::stat((dir / "app" / "values.yaml").c_str(), &before);
  ASSERT_TRUE(SaveFile("values.yaml", "password: x\n", folder));
  ::stat((dir / "app" / "values.yaml").c_str(), &after);
  // Rewriting a file in place keeps its inode, so a different number shows that another file has
  // taken the name.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(modeOf(dir / "app" / "values.yaml"), 0600u);

  // A non-secret file keeps the mode it had; the compose document, which holds the proxy URLs
  // with their password, never stays readable by others.
  struct Case {
    const char* name;
    mode_t was, becomes;
  };
  // krb5.conf keeps an existing 0640, although a new one gets 0775 as checked above;
  // docker-compose.yaml is narrowed from 0644 to 0600.
  for (auto [name, was, becomes] : {Case{"krb5.conf", 0640, 0640}, Case{"docker-compose.yaml", 0644, 0600}}) {
    testing::WriteFile(dir / "app" / name, "old");
    ::chmod((dir / "app" / name).c_str(), was);
    ASSERT_TRUE(SaveFile(name, "new", folder));
    EXPECT_EQ(modeOf(dir / "app" / name), becomes) << name;
  }

  // A file cannot be renamed over a folder, and that holds for root as well, whom a permission bit
  // would not stop.
  std::filesystem::create_directories(dir / "app" / "blocked" / "docker-compose.yaml" / "inside");
  auto failed = SaveFile("docker-compose.yaml", "x", (dir / "app" / "blocked").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "rename " + (dir / "app" / "blocked" / "docker-compose.yaml").string() + ": Is a directory");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "app" / "blocked"), {}), 1);  // no temporary left
}

TEST_F(FilesTest, IsEmptyCountsHiddenEntriesAndRefusesFiles) {
  std::filesystem::create_directories(dir / "empty");
  // The fallback is the opposite of the wanted value here and below, so an error fails the check
  // too.
  EXPECT_EQ(IsEmpty((dir / "empty").string()).value_or(false), true);
  testing::WriteFile(dir / "empty" / ".hidden", "");
  EXPECT_EQ(IsEmpty((dir / "empty").string()).value_or(true), false);
  testing::WriteFile(dir / "plain", "");
  // For a plain file the result is an error, not an answer of false.
  EXPECT_FALSE(IsEmpty((dir / "plain").string()));
}

TEST_F(FilesTest, ChmodAndChownWalkTheWholeTree) {
  std::filesystem::create_directories(dir / "t" / "sub");
  testing::WriteFile(dir / "t" / "sub" / "f", "");
  testing::WriteFile(dir / "t" / "g", "");
  ASSERT_TRUE(Chmod((dir / "t").string(), 0755, true));
  for (auto p : {dir / "t", dir / "t" / "sub", dir / "t" / "sub" / "f", dir / "t" / "g"})
    EXPECT_EQ(modeOf(p), 0755u) << p;
  ASSERT_TRUE(Chown((dir / "t").string(), 1010, 1010, true));
  struct stat st {};
  ::stat((dir / "t" / "sub" / "f").c_str(), &st);
  EXPECT_EQ(st.st_uid, 1010u);
  EXPECT_EQ(st.st_gid, 1010u);
  ASSERT_TRUE(Chmod((dir / "t" / "g").string(), 0600, false));
  EXPECT_EQ(modeOf(dir / "t" / "g"), 0600u);
  EXPECT_EQ(modeOf(dir / "t" / "sub"), 0755u);
}

// Without the capabilities that let root read any folder, an unreadable folder stops the walk:
// the entries before it (in name order) are changed, the ones after are not.
TEST_F(FilesTest, ChownStopsAtAnUnreadableFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  ::chmod(dir.Path().c_str(), 0755);
  // The names fix the order of the walk: a, then b-locked, then c.
  for (auto name : {"a", "c"}) testing::WriteFile(dir / name, "");
  std::filesystem::create_directories(dir / "b-locked" / "inside");
  ::chmod((dir / "b-locked").c_str(), 0);
  // The rights are dropped in a child, so the parent keeps them for restoring the mode and reading
  // the results.
  pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface fills two structs of 32 bits each; both capabilities
    // cleared below have numbers under 32 and so lie in the first.
    __user_cap_data_struct data[2]{};
    ::syscall(SYS_capget, &header, data);
    // CAP_CHOWN stays in effect, so changing the owner of a still works.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // The exit status carries the result: 2 if the rights could not be dropped, 0 if Chown
    // succeeded, 1 if its error names b-locked, 3 for another error. _exit skips destructors and
    // exit handlers, which would otherwise clean up the parent's folder from the child.
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
    auto r = Chown(dir.Path().string(), 1010, 1010, true);
    ::_exit(r ? 0 : (r.error().Text().find("b-locked") != std::string::npos ? 1 : 3));
  }
  // The mode is restored right after the wait, before an ASSERT can leave the test.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod((dir / "b-locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  struct stat st {};
  ::stat((dir / "a").c_str(), &st);
  EXPECT_EQ(st.st_uid, 1010u);
  ::stat((dir / "c").c_str(), &st);
  EXPECT_NE(st.st_uid, 1010u);
}

}  // namespace
}  // namespace vek::base
