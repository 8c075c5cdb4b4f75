/*
 * Builds a small command tree and checks how a typed command line is parsed, run, completed and
 * documented. Parsing goes through Execute, which writes option values into fixture members, calls
 * the hooks and drivers in order, and returns failures as error values with a hint. The same tree
 * then feeds CompletionScript, whose output is loaded into real bash and zsh, and ManualPage,
 * whose roff text is searched and then rendered by man. Two tests need no tree: one on the
 * spellings of VEK_DEBUG, one on roff escaping.
 */
#include "vek/cmd/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.hpp"
#include "vek/base/process.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/manual.hpp"

namespace vek::cmd {
namespace {

// A small tree: globals on the root, `install` with a run-time required option and a
// pre-run step, `update` grouping `kerberos`.
struct TreeFixture : ::testing::Test {
  Environment env;
  std::string token, file;
  bool dryRun = false;
  std::vector<std::string> values, sets;
  // Each hook, pre-run step and driver appends its name when it runs, so one comparison checks
  // both what ran and in which order.
  std::vector<std::string> calls;
  std::vector<std::string> positional;
  Command root;
  std::ostringstream out;

  TreeFixture() {
    root.Name = "vek-installer";
    root.Long = "The VEK on-premise installer\n";
    // Ties the global options to env, so a parsed --lang shows up in env.Lang.
    AddFlags(env, root.Options);
    Command install;
    install.Name = "install";
    install.Short = "install a checkpoint";
    // Options hold addresses of fixture members, so the copies of a command made below still write
    // to the same variables. StringList splits a value at commas while StringArray keeps it whole.
    install.Options = {{"token", "t", OptionKind::Text, &token, "one-time token"},
                       {"dry-run", "", OptionKind::Bool, &dryRun, "only show"},
                       {"values", "f", OptionKind::StringList, &values, "value files", false, "", ValueHint::Files},
                       {"set", "", OptionKind::StringArray, &sets, "set values"}};
    // Checked only once the command is about to run, after PreRun, and not by the parser.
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
    // The tree stores copies: kerberos must be complete before it goes into update, and update
    // before it goes into root. Later changes to these locals would not reach the tree. Tests also
    // rely on install being root.Commands[0].
    update.Commands.push_back(kerberos);
    root.Commands = {install, update};
  }

  // Runs one command line against the tree. The first hook fires before the command's own steps
  // and the second after its driver; help text collects in out.
  Result Run(std::vector<std::string> args) {
    Hooks hooks{[this] { calls.push_back("init"); }, [this] { calls.push_back("after"); }};
    return Execute(root, args, hooks, out);
  }
};

// "a.yaml,b.yaml" followed by "c.yaml" gives three values, while "x=1,y=2" stays one entry of
// --set. "extra" stands between options and still reaches the driver as the only positional
// argument.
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

// -f means --file here and --values under install, as each command has its own short names.
// --public is accepted although help does not list it.
TEST_F(TreeFixture, GlobalsAreAcceptedAfterTheCommandName) {
  ASSERT_TRUE(Run({"update", "kerberos", "-f", "k", "-l", "fr", "--debug", "--public"}));
  EXPECT_EQ(env.Lang, "fr");
  EXPECT_TRUE(env.Debug);
  EXPECT_TRUE(env.Public);
  EXPECT_EQ(file, "k");
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "kerberos", "after"}));
}

// The log ends at "prerun": a missing required option stops the run before the driver, and the
// after hook is not called either.
TEST_F(TreeFixture, RequiredOptionIsCheckedAfterThePreparation) {
  auto r = Run({"install"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "required flag(s) \"token\" not set\nRun \"vek-installer install --help\" for its options.");
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "prerun"}));
}

// Unlike a missing required option, these errors come before the init hook. The message repeats
// the word as typed, "--tokn=x", but the suggestion names only the option. Global options are
// candidates too: "--lnag" after install suggests --lang, and the hint still points to install.
TEST_F(TreeFixture, ParserErrorsComeBackAsValuesBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"install", "--nope"}, "unknown flag: --nope\nRun \"vek-installer install --help\" for its options."},
      {{"bogus"}, "unknown command \"bogus\" for \"vek-installer\"\nRun \"vek-installer --help\" for the commands."},
      // The nearest known word: a few edits away, or one the word begins.
      {{"instal", "--token", "t"},
       "unknown command \"instal\" for \"vek-installer\"\nDid you mean install?\nRun \"vek-installer --help\" for "
       "the commands."},
      {{"install", "--tokn=x"},
       "unknown flag: --tokn=x\nDid you mean --token?\nRun \"vek-installer install --help\" for its options."},
      {{"install", "--dry"},
       "unknown flag: --dry\nDid you mean --dry-run?\nRun \"vek-installer install --help\" for its options."},
      {{"install", "--lnag", "es"},
       "unknown flag: --lnag\nDid you mean --lang?\nRun \"vek-installer install --help\" for its options."},
      {{"install", "--token"}, ""},  // missing value: CLI11's own text, then the hint
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    ASSERT_FALSE(r) << c.args[0];
    // An empty want means the beginning is the library's wording, so only the hint at the end is
    // compared.
    if (*c.want) {
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      EXPECT_TRUE(r.error().Text().ends_with("\nRun \"vek-installer install --help\" for its options."))
          << r.error().Text();
    }
  }
  // The log is not cleared between cases, so this one check covers them all.
  EXPECT_TRUE(calls.empty());
}

TEST_F(TreeFixture, HelpRunsNothingAndHidesPublic) {
  ASSERT_TRUE(Run({"install", "--help"}));
  ASSERT_TRUE(Run({"update"}));  // a command without driver shows its help
  ASSERT_TRUE(Run({}));
  EXPECT_TRUE(calls.empty());
  // Holds the help of all three runs one after the other, so the search for "public" below covers
  // each of them.
  std::string help = out.str();
  EXPECT_NE(help.find("Usage:\n  vek-installer install [flags]\n"), std::string::npos);
  EXPECT_NE(help.find("  -t, --token string"), std::string::npos);
  EXPECT_NE(help.find("Global Flags:"), std::string::npos);
  EXPECT_NE(help.find("  vek-installer update [command]\n"), std::string::npos);
  EXPECT_NE(help.find("(default \"docker\")"), std::string::npos);
  EXPECT_EQ(help.find("public"), std::string::npos);
}

// Only these exact spellings switch debugging on. Anything else, such as "yes" or the mixed case
// "tRUE", leaves it off without an error.
TEST(Environment, DebugFollowsTheAcceptedSpellingsOfVekDebug) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(Environment::New(base::Env(std::map<std::string, std::string>{{"VEK_DEBUG", yes}})).Debug) << yes;
  for (const char* no : {"0", "false", "yes", "2", "tRUE", ""})
    EXPECT_FALSE(Environment::New(base::Env(std::map<std::string, std::string>{{"VEK_DEBUG", no}})).Debug) << no;
  EXPECT_FALSE(Environment::New(base::Env()).Debug);
}

// What a shell offers for a command line typed so far (the last word being completed), with
// the script loaded as the shell loads it.
std::string complete(const std::string& shell, const std::string& script, const std::vector<std::string>& line) {
  testing::TempDir dir;
  std::string words;
  // The quotes keep an empty last word as a word of its own, which is how a shell presents a
  // cursor after a space. A word must not contain a single quote itself.
  for (const auto& w : line) words += " '" + w + "'";
  std::string program;
  // Bash counts COMP_WORDS from 0, so for two words COMP_CWORD is 1. The zsh branch sets CURRENT
  // to 2 for the same line, as zsh arrays start at 1.
  if (shell == "bash") {
    std::ofstream(dir / "vek-installer") << script;
    program = "source " + (dir / "vek-installer").string() + "; COMP_WORDS=(" + words +
              "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); __vek_installer; echo \"${COMPREPLY[*]}\"";
  } else {
    // Autoloaded from an fpath folder, as the vendor-completions folder is; compadd stands in
    // for the completion system and offers the words matching the typed prefix.
    std::ofstream(dir / "_vek-installer") << script;
    program = "fpath=(" + dir.Path().string() +
              " $fpath); compadd() { local w; for w in \"${(@P)2}\"; do [[ $w == \"${words[CURRENT]}\"* ]] && "
              "reply+=($w); done; (( ${#reply} )); }; _files() { reply=(FILES); }; typeset -a reply; words=(" +
              words + "); CURRENT=${#words}; autoload -U _vek-installer; _vek-installer; echo \"${reply[*]}\"";
  }
  std::vector<std::string> argv = shell == "bash" ? std::vector<std::string>{"bash", "--norc", "-c", program}
                                                  : std::vector<std::string>{"zsh", "-f", "-c", program};
  // Error output is merged in, so a complaint from the shell spoils the reply and fails the
  // comparison.
  auto result = base::RunProcess(argv, {.CombineStderr = true});
  EXPECT_TRUE(result.Ok()) << result.Failure << ": " << result.Output;
  std::string reply = result.Output;
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

struct TreePeer : TreeFixture {};  // real bash, zsh and man

TEST_F(TreePeer, CompletionScriptsOfferTheCommandsAndOptionsOfThePathTyped) {
  // Replies are compared as one line joined by spaces, so the order of the offers counts: options
  // first, then commands. The /etc/hostnam case needs a machine that has /etc/hostname.
  struct Case {
    std::vector<std::string> line;
    std::string want;
    std::string wantZsh = "";  // when zsh's differs: "FILES" where it completes file names
  } cases[] = {
      {{"vek-installer", ""}, "--lang -l --engine -e --debug --help -h install update"},
      // Values: the few an option takes, or file names.
      {{"vek-installer", "install", "--lang", ""}, "en es fr pt"},
      {{"vek-installer", "-l", "p"}, "pt"},
      {{"vek-installer", "install", "-f", "/etc/hostnam"}, "/etc/hostname", "FILES"},
      {{"vek-installer", "up"}, "update"},
      {{"vek-installer", "--debug", "update", "k"}, "kerberos"},
      {{"vek-installer", "update", "kerberos", "--f"}, "--file"},
      {{"vek-installer", "install", "--to"}, "--token"},
      {{"vek-installer", "install", "--de"}, "--debug"},  // global options after the command
      {{"vek-installer", "--pub"}, ""},                   // hidden
  };
  for (const char* shell : {"bash", "zsh"}) {
    // A missing shell is a failure and not a skip, but the other shell is still tested.
    if (!base::RunProcess({shell, "-c", "true"}).Ok()) {
      ADD_FAILURE() << shell << " is not installed";
      continue;
    }
    auto script = CompletionScript(root, shell, "vek-installer");
    ASSERT_TRUE(script) << shell;
    for (const auto& c : cases) {
      bool zsh = std::string(shell) == "zsh";
      // zsh's own expectation wins where there is one. Otherwise an empty want becomes "FILES" for
      // zsh: after "--pub" bash offers nothing, while zsh falls back to file names.
      std::string want = zsh && !c.wantZsh.empty() ? c.wantZsh : zsh && c.want.empty() ? "FILES" : c.want;
      // The label shows the word before the one being completed, so each case needs at least two
      // words.
      EXPECT_EQ(complete(shell, *script, c.line), want) << shell << " after " << c.line[c.line.size() - 2];
    }
  }
  EXPECT_FALSE(CompletionScript(root, "fish", "vek-installer"));
}

// A dot or apostrophe starts a roff request only at the beginning of a line, so it gets the
// zero-width \& there, on later lines too, while the dot in "values.yaml" stays. A plain hyphen
// may be typeset as another character, hence \-.
TEST(Manual, RoffTextEscapesWhatRoffWouldRead) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"--token", "\\-\\-token"},      {"C:\\temp", "C:\\etemp"},      {".env is written", "\\&.env is written"},
      {"a\n'quoted", "a\n\\&'quoted"}, {"values.yaml", "values.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.in), c.want) << c.in;
}

TEST_F(TreePeer, ManualPageDocumentsEveryVisibleOptionAndRendersWithoutWarnings) {
  root.Commands[0].Manual = "Installs the checkpoint.";
  state::Configuration settings;
  // Loaded without any variable set, so the page shows built-in values such as 20.10.17.
  ASSERT_TRUE(settings.Load(base::Env()));
  std::string page = ManualPage(root, {"vek-installer", "1.2.3-RC1", "2026-12-15", &settings});

  // Searching backwards from position 0 can only match at the very start, so the page must open
  // with this header. Hyphens are escaped in the name and version but not in the date.
  EXPECT_EQ(page.rfind(".TH \"VEK\\-INSTALLER\" 1 \"2026-12-15\" \"vek\\-installer 1.2.3\\-RC1\"", 0), 0u);
  for (const char* want : {
           ".SS \"vek\\-installer install\"\n",
           "Installs the checkpoint.\n",
           ".SS \"vek\\-installer update kerberos\"\n",
           "\\fB\\-t\\fR, \\fB\\-\\-token\\fR \\fIstring\\fR\none\\-time token. Required.\n",
           "\\fB\\-\\-set\\fR \\fIstringArray\\fR\nset values. May be given more than once.\n",
           "\\fB\\-e\\fR, \\fB\\-\\-engine\\fR \\fIstring\\fR\n",
           "Default: \"docker\".",
           "\\fB/usr/local/vek\\-installer/cache.json\\fR",
           "\\fB/etc/systemd/system/docker.service.d/http\\-proxy.conf\\fR",
           "\\fBVEK_DOCKER_VERSION_ENGINE\\fR\n",
           "Built\\-in value: \"20.10.17\".",
           ".SH EXIT STATUS\n",
       })
    EXPECT_NE(page.find(want), std::string::npos) << want;
  EXPECT_EQ(page.find("public"), std::string::npos);

  // The checks of the page's text come first, so they count even where man is missing and the
  // rendering is skipped.
  if (!base::RunProcess({"man", "--version"}).Ok()) GTEST_SKIP() << "man is not installed";
  testing::TempDir dir;
  std::ofstream(dir / "vek-installer.1") << page;
  auto shown =
      base::RunProcess({"man", "--warnings", "-l", (dir / "vek-installer.1").string()}, {.CombineStderr = true});
  EXPECT_TRUE(shown.Ok()) << shown.Failure;
  // groff's own complaints ("<standard input>:12: warning: ..."); the page's text may say "warnings".
  EXPECT_EQ(shown.Output.find("warning:"), std::string::npos) << shown.Output;
  // The source has \-\-token; finding it with plain hyphens shows that a reader can search for or
  // copy the option as it is typed.
  EXPECT_NE(shown.Output.find("--token"), std::string::npos);
}

}  // namespace
}  // namespace vek::cmd
