#include <gtest/gtest.h>

#include <sstream>

#include "support/pipe.hpp"
#include "vek/cmd/prepare.hpp"
#include "vek/cmd/root.hpp"

namespace vek::cmd {
namespace {

struct UIFixture : ::testing::Test {
  std::ostringstream out, err;
  testing::Pipe input;
  std::unique_ptr<terminal::basicUI> ui = terminal::NewBasicUI(
      std::make_shared<base::Context>(), nullptr, terminal::Terminal{&out, &err, input.ReadFd(), false, false});
};

using VersionTest = UIFixture;

TEST_F(VersionTest, ShortShowsTheRevisionOnlyWhenLongerThanSixCharacters) {
  struct Case {
    std::string commit, metadata, want;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef01234567", "",
       "    Version+gsha: 24.4.2-RC3+g0123456\n    Version: 24.4.2-RC3\n"},
      {"abcdef", "", "    Version: 24.4.2-RC3\n"},
      {"", "", "    Version: 24.4.2-RC3\n"},
      {"0123456789", "build.7", "    Version+gsha: 24.4.2-RC3+build.7+g0123456\n    Version: 24.4.2-RC3+build.7\n"},
  };
  for (const auto& c : cases) {
    out.str("");
    base::BuildInfo info{base::GetVersion(c.metadata), "24.4.2", c.commit, "g++ 12"};
    ASSERT_TRUE(runVersion(versionOptions{true}, *ui, info));
    EXPECT_EQ(out.str(), "\n==> Installer version\n\n" + c.want) << c.commit;
  }
}

TEST_F(VersionTest, FullDumpQuotesEveryField) {
  base::BuildInfo info{"24.4.2-RC3", "24.4.2", "abc", "g++ 12.2.0"};
  ASSERT_TRUE(runVersion(versionOptions{false}, *ui, info));
  EXPECT_EQ(out.str(),
            "\n==> Installer version\n\n    version.BuildInfo{Version:\"24.4.2-RC3\", InstallationVersion:\"24.4.2\", "
            "GitCommit:\"abc\", ToolchainVersion:\"g++ 12.2.0\"}\n");
}

struct LanguageTest : UIFixture {
  base::RunLock lock{"/nonexistent"};  // never taken: only the language is chosen
};

TEST_F(LanguageTest, PromptListsFourLanguagesAndUnknownAnswersFallBackToEnglish) {
  struct Case {
    std::string answer;
    std::string lang;
    std::string init;
  } cases[] = {
      {"es\n", "es", "Inicializaci\u00f3n"}, {"pt\n", "pt", "Inicializa\u00e7\u00e3o"},
      {"EN\n", "en", "Initialization"},      {"\n", "en", "Initialization"},
      {"", "en", "Initialization"},  // end of input
  };
  for (const auto& c : cases) {
    testing::Pipe answers;
    std::ostringstream shown, errors;
    auto asking = terminal::NewBasicUI(std::make_shared<base::Context>(), nullptr,
                                       terminal::Terminal{&shown, &errors, answers.ReadFd(), true, false});
    answers.Write(c.answer);
    answers.CloseWrite();
    actions::Installer installer(lock);
    selectLanguage(*asking, installer, "");
    EXPECT_EQ(installer.Lang, c.lang);
    EXPECT_EQ(asking->GetLocalizer()->Lookup("init"), c.init);
    EXPECT_EQ(shown.str(),
              "\n==> Chose locale ...\n\n"
              " --> en - English\n"
              "     es - Espa\u0148ol\n"
              "     fr - Fran\u00e7ais\n"
              "     pt - Portugu\u00eas\n"
              "    \n    Chose locale by key: ");
  }
}

// Without a terminal to answer on (a script, a pipe), English is taken and nothing is asked.
TEST_F(LanguageTest, NoQuestionWithoutATerminal) {
  testing::Pipe answers;
  std::ostringstream shown, errors;
  auto piped = terminal::NewBasicUI(std::make_shared<base::Context>(), nullptr,
                                    terminal::Terminal{&shown, &errors, answers.ReadFd(), false, false});
  answers.Write("es\n");
  answers.CloseWrite();
  actions::Installer installer(lock);
  selectLanguage(*piped, installer, "");
  EXPECT_EQ(installer.Lang, "en");
  EXPECT_EQ(shown.str(), "");
}

TEST_F(LanguageTest, OptionSkipsThePromptAndUnknownKeysFallBackSilently) {
  actions::Installer installer(lock);
  selectLanguage(*ui, installer, "fr");
  EXPECT_EQ(installer.Lang, "fr");
  ui->Output("init");
  selectLanguage(*ui, installer, "de");
  EXPECT_EQ(installer.Lang, "en");
  ui->Output("init");
  EXPECT_EQ(out.str(), "Initialisation\nInitialization\n");
}

}  // namespace
}  // namespace vek::cmd
