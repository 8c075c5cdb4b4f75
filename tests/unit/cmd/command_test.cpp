#include "vek/cmd/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "vek/cmd/environment.hpp"

namespace vek::cmd {
namespace {

// A small tree: globals on the root, `install` with a run-time required option and a
// pre-run step, `update` grouping `kerberos`.
struct TreeFixture : ::testing::Test {
  Environment env;
  std::string token, file;
  bool dryRun = false;
  std::vector<std::string> values, sets;
  std::vector<std::string> calls;
  std::vector<std::string> positional;
  Command root;
  std::ostringstream out;

  TreeFixture() {
    root.Name = "./vek-installer";
    root.Long = "The VEK on-premise installer\n";
    AddFlags(env, root.Options);
    Command install;
    install.Name = "install";
    install.Short = "install a checkpoint";
    install.Options = {{"token", "t", OptionKind::Text, &token, "one-time token"},
                       {"dry-run", "", OptionKind::Bool, &dryRun, "only show"},
                       {"values", "f", OptionKind::StringList, &values, "value files"},
                       {"set", "", OptionKind::StringArray, &sets, "set values"}};
    install.Required = {"token"};
    install.PreRun = [this]() -> Result {
      calls.push_back("prerun");
      return {};
    };
    install.Run = [this](const std::vector<std::string>& args) -> Result {
      calls.push_back("run");
      positional = args;
      return {};
    };
    Command update;
    update.Name = "update";
    update.Short = "update";
    Command kerberos;
    kerberos.Name = "kerberos";
    kerberos.Options = {{"file", "f", OptionKind::Text, &file, "krb5.conf"}};
    kerberos.Run = [this](const std::vector<std::string>&) -> Result {
      calls.push_back("kerberos");
      return {};
    };
    update.Commands.push_back(kerberos);
    root.Commands = {install, update};
  }

  Result Run(std::vector<std::string> args) {
    Hooks hooks{[this] { calls.push_back("init"); }, [this] { calls.push_back("after"); }};
    return Execute(root, args, hooks, out);
  }
};

TEST_F(TreeFixture, RunsHookPreRunRequiredCheckDriverAndAfterRunInOrder) {
  auto r = Run({"--lang", "es", "install", "--token", "T", "extra", "-f", "a.yaml,b.yaml", "--values", "c.yaml",
                "--set", "x=1,y=2", "--set", "z=3", "--dry-run=false"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "prerun", "run", "after"}));
  EXPECT_EQ(env.Lang, "es");
  EXPECT_EQ(token, "T");
  EXPECT_EQ(values, (std::vector<std::string>{"a.yaml", "b.yaml", "c.yaml"}));
  EXPECT_EQ(sets, (std::vector<std::string>{"x=1,y=2", "z=3"}));
  EXPECT_EQ(positional, std::vector<std::string>{"extra"});
}

TEST_F(TreeFixture, GlobalsAreAcceptedAfterTheCommandName) {
  ASSERT_TRUE(Run({"update", "kerberos", "-f", "k", "-l", "fr", "--debug", "--public"}));
  EXPECT_EQ(env.Lang, "fr");
  EXPECT_TRUE(env.Debug);
  EXPECT_TRUE(env.Public);
  EXPECT_EQ(file, "k");
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "kerberos", "after"}));
}

TEST_F(TreeFixture, RequiredOptionIsCheckedAfterThePreparation) {
  auto r = Run({"install"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "required flag(s) \"token\" not set");
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "prerun"}));
}

TEST_F(TreeFixture, ParserErrorsComeBackAsValuesBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"install", "--nope"}, "unknown flag: --nope"},
      {{"bogus"}, "unknown command \"bogus\" for \"./vek-installer\""},
      {{"install", "--token"}, ""},  // missing value: CLI11's own text
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    ASSERT_FALSE(r) << c.args[0];
    if (*c.want) {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(TreeFixture, HelpRunsNothingAndHidesPublic) {
  ASSERT_TRUE(Run({"install", "--help"}));
  ASSERT_TRUE(Run({"update"}));  // a command without driver shows its help
  ASSERT_TRUE(Run({}));
  EXPECT_TRUE(calls.empty());
  std::string help = out.str();
  EXPECT_NE(help.find("Usage:\n  ./vek-installer install [flags]\n"), std::string::npos);
  EXPECT_NE(help.find("  -t, --token string"), std::string::npos);
  EXPECT_NE(help.find("Global Flags:"), std::string::npos);
  EXPECT_NE(help.find("  ./vek-installer update [command]\n"), std::string::npos);
  EXPECT_NE(help.find("(default \"docker\")"), std::string::npos);
  EXPECT_EQ(help.find("public"), std::string::npos);
}

TEST(Environment, DebugFollowsTheAcceptedSpellingsOfVekDebug) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(Environment::New(base::Env(std::map<std::string, std::string>{{"VEK_DEBUG", yes}})).Debug) << yes;
  for (const char* no : {"0", "false", "yes", "2", "tRUE", ""})
    EXPECT_FALSE(Environment::New(base::Env(std::map<std::string, std::string>{{"VEK_DEBUG", no}})).Debug) << no;
  EXPECT_FALSE(Environment::New(base::Env()).Debug);
}

TEST(Completion, ScriptsNameTheCommandsAndVisibleFlags) {
  Environment env;
  Command root;
  root.Name = "./vek-installer";
  AddFlags(env, root.Options);
  Command version;
  version.Name = "version";
  root.Commands.push_back(version);
  auto bash = CompletionScript(root, "bash", "vek-installer");
  ASSERT_TRUE(bash);
  EXPECT_NE(bash->find("complete -o default -F __vek_installer vek-installer"), std::string::npos);
  EXPECT_NE(bash->find("\"version\")"), std::string::npos);
  EXPECT_NE(bash->find("--lang"), std::string::npos);
  EXPECT_EQ(bash->find("--public"), std::string::npos);
  auto zsh = CompletionScript(root, "zsh", "vek-installer");
  ASSERT_TRUE(zsh);
  EXPECT_EQ(zsh->rfind("#compdef vek-installer\n", 0), 0u);
  EXPECT_FALSE(CompletionScript(root, "fish", "vek-installer"));
}

}  // namespace
}  // namespace vek::cmd
