// Host checks that need no engine: the kernel, the installer's version, compose and an earlier
// installation.

#include "vek/runtime/checks.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/pipe.hpp"
#include "support/temp_dir.hpp"
#include "vek/base/exit.hpp"

namespace vek::runtime {
namespace {

TEST(Checks, KernelsAndTheInstallerVersionQuestion) {
  for (const char* ok : {"Linux", "linux", "LINUX", "Darwin"}) EXPECT_TRUE(IsSupportedKernel(ok)) << ok;
  for (const char* no : {"Linux ", "FreeBSD", ""}) EXPECT_FALSE(IsSupportedKernel(no)) << no;

  struct Case {
    const char* published;
    const char* answer;
    bool exits;
    const char* shown;
  } cases[] = {
      {"24.4.1", "", false, " \u2713 The latest version of the installer is 24.4.2-RC3\n"},
      {"24.4.2", "Yes\n", false,
       "older version of the installer 24.4.2-RC3, the latest version of the installer is 24.4.2"},
      {"24.4.2", "N\n", true, "Do you want to continue? (Y/N)"},
      {"24.4.2", "No\n", true, "Do you want to continue? (Y/N)"},
      {"24.4.2", "n\u00e3o\n", true, "Do you want to continue? (Y/N)"},
      {"24.4.2", "maybe\n", false, "Do you want to continue? (Y/N)"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    testing::Pipe input;
    input.Write(c.answer);
    auto ui = terminal::NewBasicUI(std::make_shared<base::Context>(), translator::InitTranslator().GetLocalizer("en"),
                                   terminal::Terminal{&out, &err, input.ReadFd(), false, false});
    bool exited = false;
    try {
      EXPECT_TRUE(VerifyInstallationVersion(c.published, *ui, "24.4.2-RC3"));
    } catch (const base::Exit& e) {
      exited = e.Code == 1;
    }
    EXPECT_EQ(exited, c.exits) << c.published << c.answer;
    EXPECT_NE(out.str().find(c.shown), std::string::npos) << out.str();
  }
  std::ostringstream out, err;
  auto ui =
      terminal::NewBasicUI(std::make_shared<base::Context>(), nullptr, terminal::Terminal{&out, &err, 0, false, false});
  auto unparsable = VerifyInstallationVersion("", *ui, "24.4.2-RC3");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Text(), "unableToParseInstallerVersion");
}

TEST(Checks, ComposeAndExistingInstallation) {
  auto ok = [](const std::vector<std::string>&) { return base::ProcessResult{"", 0, ""}; };
  auto missing = [](const std::vector<std::string>&) { return base::ProcessResult{"", 1, "exit status 1"}; };
  EXPECT_TRUE(CheckDockerComposeCommand(ok));
  auto r = CheckDockerComposeCommand(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dockerComposeMissing");
  testing::TempDir dir;
  state::Configuration cnf;
  cnf.General = std::make_shared<state::General>();
  cnf.General->CacheFolder = (dir / "cache").string();
  EXPECT_FALSE(CheckCurrentInstalation(cnf));
  testing::WriteFile(dir / "cache", "a file counts too");
  EXPECT_TRUE(CheckCurrentInstalation(cnf));
}

}  // namespace
}  // namespace vek::runtime
