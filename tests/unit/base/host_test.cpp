/*
 * Checks how GetSystemInfo puts a host's description together from uname, the os-release file and
 * the host name. The fixture replaces these three sources with fixed answers, so parsing and
 * failures can be tested on any machine; a last test uses the real ones. Each source can fail on
 * its own, and the error has to tell which one did.
 */
#include "vek/base/host.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace vek::base {
namespace {

struct HostTest : ::testing::Test {
  testing::TempDir dir;
  std::vector<std::vector<std::string>> ran;

  // Run captures this to log its calls in ran, so the result must not outlive the fixture. The
  // texts are captured by value because the parameters are references that may be gone when the
  // functions run.
  HostSources Sources(const std::string& osRelease, const std::string& uname, const std::string& hostname) {
    testing::WriteFile(dir / "os-release", osRelease);
    HostSources s;
    s.Run = [this, uname](const std::vector<std::string>& argv) {
      ran.push_back(argv);
      return ProcessResult{uname, 0, ""};
    };
    s.OsRelease = (dir / "os-release").string();
    s.Hostname = [hostname]() -> std::expected<std::string, Error> { return hostname; };
    return s;
  }
};

TEST_F(HostTest, UbuntuStyleFileWithQuotedNameAndVersion) {
  auto host =
      GetSystemInfo(Sources("NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nPRETTY_NAME=\"Ubuntu 22.04 LTS\"\n",
                            "Linux 5.15.0-91-generic\n", "station.example.com"));
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"uname", "-sr"}}));
  EXPECT_EQ(host->Kernel, "Linux");
  EXPECT_EQ(host->KernelFullVersion, "5.15.0-91-generic");
  // The short version ends at the first dash; 6.1.0 in the next test has none, so both versions
  // are equal there.
  EXPECT_EQ(host->KernelVersion, "5.15.0");
  EXPECT_EQ(host->OsName, "Ubuntu");
  EXPECT_EQ(host->OsID, "ubuntu");
  EXPECT_EQ(host->OsVersion, "22.04");
  // Only the part before the first dot is kept.
  EXPECT_EQ(host->Hostname, "station");
  // No source for the core count is set here, so only a lower bound can be checked.
  EXPECT_GT(host->NumberOfCores, 0);
}

TEST_F(HostTest, QuotesEqualsSignsAndMissingKeys) {
  // The line without an equals sign is passed over and does not fail the call.
  auto host =
      GetSystemInfo(Sources("ID=\"rocky\"\nNAME=\"A=B\"\nbroken line\nNAME=Later\n", "Linux 6.1.0", "plainname"));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->OsID, "\"rocky\"");  // ID is taken unchanged
  EXPECT_EQ(host->OsName, "Later");    // a later line replaces an earlier one
  EXPECT_EQ(host->OsVersion, "unknown");
  EXPECT_EQ(host->KernelVersion, "6.1.0");
  EXPECT_EQ(host->KernelFullVersion, "6.1.0");
  EXPECT_EQ(host->Hostname, "plainname");
  auto info = GetOSInfo((dir / "os-release").string());
  ASSERT_TRUE(info);
  testing::WriteFile(dir / "os-release", "NAME=\"A=B\"\n");
  // The value stops at the second equals sign, and GetOSInfo keeps the opening quote.
  EXPECT_EQ(GetOSInfo((dir / "os-release").string())->at("NAME"), "\"A");
}

TEST_F(HostTest, FailuresOfUnameOsReleaseAndHostnameSayWhich) {
  const std::string missing = (dir / "missing").string();
  auto noUname = [](const std::vector<std::string>&) {
    return ProcessResult{"", -1, "fork/exec uname: No such file or directory"};
  };
  auto noHostname = []() -> std::expected<std::string, Error> { return std::unexpected(Error("hostname: denied")); };
  struct Case {
    const char* uname;
    // Changes one source after Sources has filled them all. The first case changes nothing,
    // because its uname text already lacks the version.
    std::function<void(HostSources&)> spoil;
    std::string want;
  } cases[] = {
      {"Linux\n", [](HostSources&) {}, "unexpected output of uname -sr: Linux"},
      {"Linux 6.1", [&](HostSources& s) { s.Run = noUname; }, "fork/exec uname: No such file or directory"},
      {"Linux 6.1", [&](HostSources& s) { s.OsRelease = missing; }, "open " + missing + ": No such file or directory"},
      {"Linux 6.1", [&](HostSources& s) { s.Hostname = noHostname; }, "hostname: denied"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one spoiled source does not carry over.
    HostSources s = Sources("NAME=x\n", c.uname, "h");
    c.spoil(s);
    auto failed = GetSystemInfo(s);
    ASSERT_FALSE(failed) << c.want;
    EXPECT_EQ(failed.error().Text(), c.want);
  }
}

// Needs a Linux machine whose os-release file has a NAME.
TEST(HostOnThisMachine, RealSourcesAnswer) {
  auto host = GetSystemInfo();
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(host->Kernel, "Linux");
  EXPECT_NE(host->OsName, "unknown");
}

}  // namespace
}  // namespace vek::base
