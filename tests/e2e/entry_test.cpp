// The program's start, end and exit statuses, run as an operator would run it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/sandbox.hpp"
#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vek::e2e {
namespace {

using testing::RunProgram;
using testing::Spawn;

// Each case and each run uses this one path, so the log is state they share: the fixture deletes
// it before a case, and loops delete it again where one run must not meet what another left. The
// test main binds a temporary folder over /var/log in a private mount namespace, so these
// deletions do not reach the host's own log.
const std::string kLog = "/var/log/vek-installer.log";
// Used as Spawn::Uid for the non-root runs. The folder from FreshTmpdir has mode 01777, so this
// user can write there too.
constexpr uid_t kNobody = 65534;

// Only describes the run and starts nothing, so a case can still set Uid, Terminal, ErrFile or Env
// before passing the result to RunProgram or Child.
Spawn program(std::vector<std::string> args, std::map<std::string, std::string> env) {
  return Spawn{testing::kProgram, std::move(args), std::move(env)};
}

// GoogleTest builds a new fixture for each case, so tmp is fresh per case but shared by the runs
// inside it. SetUp needs remove_all because some cases put a folder at the log's path; a missing
// path is no error for it.
struct EntryTest : ::testing::Test {
  std::filesystem::path tmp = FreshTmpdir();
  void SetUp() override { std::filesystem::remove_all(kLog); }
  std::string Log() const { return testing::ReadFile(kLog); }
};

TEST_F(EntryTest, VersionShortPrintsTheBuildVersionAndRevision) {
  auto ran = RunProgram(program({"version", "--short"}, BaseEnv(tmp)));
  EXPECT_EQ(ran.Status, 0);
  std::string commit = testing::kGitCommit;
  std::string want = "\n==> Installer version\n\n";
  // The line with the revision is expected only when at least seven characters are known:
  // "0123456789" gives "+g0123456", while an empty or six-character commit leaves just the plain
  // version line.
  if (commit.size() > 6) want += "    Version+gsha: 24.4.2-RC3+g" + commit.substr(0, 7) + "\n";
  want += "    Version: 24.4.2-RC3\n";
  EXPECT_EQ(ran.Output, want);
}

TEST_F(EntryTest, LogIsAppendedAsLogfmtWithMode0600) {
  // The file exists before the first run, so the checks below cover a log that the program found:
  // its old line must still come first, and its mode must end up 0600.
  testing::WriteFile(kLog, "earlier\n");
  ASSERT_EQ(RunProgram(program({"version"}, BaseEnv(tmp))).Status, 0);
  ASSERT_EQ(RunProgram(program({"version"}, BaseEnv(tmp, {{"VEK_DEBUG", "true"}}))).Status, 0);
  ASSERT_EQ(RunProgram(program({"version"}, BaseEnv(tmp, {{"VEK_DEBUG", "yes"}}))).Status, 0);
  std::string log = Log();
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u);
  std::regex banner(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="------------- VEK-INSTALLER LOG -------------"\n)re");
  // The distance between the two iterators is the number of matches: one banner for each of the
  // three runs. The iterators refer to the string and the regex, so both are kept in named
  // variables instead of temporaries.
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), banner), std::sregex_iterator()), 3) << log;
  // Only the VEK_DEBUG=true run logs at debug level.
  std::regex debug(R"(level=debug msg="Enabling debug output"\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), debug), std::sregex_iterator()), 1) << log;
  struct stat st {};
  ASSERT_EQ(stat(kLog.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EntryTest, AnUnwritableLogEndsTheRunFirst) {
  // Permission bits would not stop root from writing, but opening a folder for writing fails for
  // root as well.
  std::filesystem::create_directories(kLog);  // a folder where the file should be
  auto ran = RunProgram(program({"version"}, BaseEnv(tmp)));
  std::filesystem::remove_all(kLog);
  EXPECT_EQ(ran.Status, 1);
  EXPECT_EQ(ran.Output, " ! Can not create or write to log file in /var/log/ folder ...\n");
}

TEST_F(EntryTest, NonRootUsersAreRefusedForEveryCommandLine) {
  const std::string refusal =
      " ! Output: the installer was not run under root user, please re-run installer again with sudo command\n";
  // The first element names its type so that the loop can deduce it; the bare braces after it
  // convert to the same vector. The {} entry is a run without arguments, which is why the failure
  // message below checks for an empty list before reading args[0].
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"--help"}, {}, {"bogus"}, {"help"}}) {
    std::filesystem::remove_all(kLog);
    // The value is matched by case: "LOCAL" is still refused here, while "local" further down lets
    // the same user through.
    Spawn spawn = program(args, BaseEnv(tmp, {{"VEK_INSTALLER_MODE", "LOCAL"}}));
    spawn.Uid = kNobody;
    auto ran = RunProgram(spawn);
    EXPECT_EQ(ran.Status, 1) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(ran.Output, refusal);
  }
  // The log was deleted before each run, so this reads what the last one, "help", wrote.
  EXPECT_NE(Log().find("level=error msg=\"Installer was not run as root user\""), std::string::npos);

  std::filesystem::remove_all(kLog);
  Spawn local = program({"version", "--short"}, BaseEnv(tmp, {{"VEK_INSTALLER_MODE", "local"}}));
  local.Uid = kNobody;
  auto ran = RunProgram(local);
  EXPECT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find("Version: 24.4.2-RC3"), std::string::npos);
}

// A status that cannot look at all (no log, not root, no cache folder) is the state "unknown" with
// status 3, as text or as the JSON document, never "not installed".
TEST_F(EntryTest, StatusThatCannotLookIsUnknown) {
  // The reason is a fragment that must appear in both the text and the JSON form; spoil breaks one
  // precondition, either in the file system or in the spawn itself.
  struct Case {
    std::string name, reason;
    std::function<void(Spawn&)> spoil;
  };
  std::vector<Case> cases{{"log", "Can not create or write to log file in /var/log/ folder ...",
                           [](Spawn&) { std::filesystem::create_directories(kLog); }},
                          {"user", "the installer was not run under root user", [](Spawn& s) { s.Uid = kNobody; }},
                          {"cache folder", "Installer cache can not be initialized", [this](Spawn& s) {
                             // A regular file stands where a parent folder is needed, so the cache
                             // folder cannot be created, even by root.
                             testing::WriteFile(tmp / "file", "");
                             s.Env["VEK_GENERAL_CACHE_FOLDER"] = (tmp / "file" / "cache").string();
                           }}};
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      std::filesystem::remove_all(kLog);
      std::vector<std::string> args{"status"};
      if (json) args.insert(args.end(), {"--output", "json"});
      Spawn spawn = program(args, BaseEnv(tmp));
      // Has to follow both the log's removal and the building of the spawn: one case creates a
      // folder at the log's path, the others change the user or the environment.
      c.spoil(spawn);
      if (json) spawn.ErrFile = (tmp / "errors").string();  // the document alone on standard output
      auto ran = RunProgram(spawn);
      std::filesystem::remove_all(kLog);
      EXPECT_EQ(ran.Status, 3) << c.name << "\n" << ran.Output;
      if (json) {
        // With the last argument false, malformed text yields a discarded value instead of an
        // exception, so the assertion below fails with the output shown.
        auto doc = nlohmann::json::parse(ran.Output, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << c.name << "\n" << ran.Output;
        EXPECT_EQ(doc["state"], "unknown") << c.name;
        EXPECT_NE(doc["unknown"].get<std::string>().find(c.reason), std::string::npos) << c.name << "\n" << doc;
      } else {
        EXPECT_NE(ran.Output.find("The checkpoint's state is unknown: "), std::string::npos) << c.name << ran.Output;
        EXPECT_NE(ran.Output.find(c.reason), std::string::npos) << c.name << "\n" << ran.Output;
      }
    }
  }
}

// Commands that skip the preparation skip the engine's check too, wherever the global options stand.
TEST_F(EntryTest, CommandsWithoutPreparationAskNoEngine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--engine", "swarm", "version"},
                                        {"-e", "swarm", "completion", "bash"},
                                        {"--engine", "swarm", "help"}}) {
    // The socket does not exist, so a run that tried to reach an engine through DOCKER_HOST would
    // fail.
    auto ran = RunProgram(program(args, BaseEnv(tmp, {{"DOCKER_HOST", "unix:///nonexistent.sock"}})));
    EXPECT_EQ(ran.Status, 0) << args.back() << "\n" << ran.Output;
    EXPECT_EQ(ran.Output.find("Initialization"), std::string::npos) << ran.Output;
  }
}

TEST_F(EntryTest, CommandErrorsArePrintedAndEndWithStatusOne) {
  // On standard error, with where to find help; standard output stays empty.
  Spawn bogus = program({"statsu"}, BaseEnv(tmp));
  // Separates the two streams, so Output holds standard output alone and the message is read from
  // the file.
  bogus.ErrFile = (tmp / "errors").string();
  auto ran = RunProgram(bogus);
  EXPECT_EQ(ran.Status, 1);
  EXPECT_EQ(ran.Output, "");
  EXPECT_EQ(testing::ReadFile(tmp / "errors"),
            " ! unknown command \"statsu\" for \"vek-installer\"\nDid you mean status?\n"
            "Run \"vek-installer --help\" for the commands.\n");
  // The message is expected in English even though Spanish is asked for.
  ran = RunProgram(program({"--lang", "es", "help", "nothing"}, BaseEnv(tmp)));
  EXPECT_EQ(ran.Status, 1);
  EXPECT_NE(ran.Output.find(" ! Unknown help topic [`nothing`]\n"), std::string::npos) << ran.Output;
}

TEST_F(EntryTest, VersionLeavesAnotherProcesssLockInPlaceAndRunsNoPreparation) {
  // BaseEnv points VEK_RUN_FOLDER at tmp, so this file lies in the folder of the program's run
  // lock.
  testing::WriteFile(tmp / "vek_installer.lock", "");
  auto ran = RunProgram(program({"version"}, BaseEnv(tmp)));
  EXPECT_EQ(ran.Status, 0);
  EXPECT_TRUE(std::filesystem::exists(tmp / "vek_installer.lock"));
  EXPECT_EQ(ran.Output.find("Chose locale"), std::string::npos);
}

TEST_F(EntryTest, OtherCommandsChooseTheLanguageFirst) {
  // On a terminal the operator is asked.
  Spawn asked = program({"stop"}, BaseEnv(tmp));
  asked.Terminal = true;
  auto ran = RunProgram(asked, "fr\n");
  EXPECT_EQ(ran.Status, 0) << ran.Output;
  auto question = ran.Output.find("Chose locale by key: ");
  ASSERT_NE(question, std::string::npos) << ran.Output;
  // The search starts at the question, so the heading must come after it. The French spelling with
  // "s" shows that the answer "fr" was used; the piped run below gets the same input and must
  // print the English "z".
  EXPECT_NE(ran.Output.find("==> Initialisation", question), std::string::npos) << ran.Output;

  // In a pipe nobody is: English, and the answer piped in is left unread.
  ran = RunProgram(program({"stop"}, BaseEnv(tmp)), "fr\n");
  EXPECT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_EQ(ran.Output.find("Chose locale"), std::string::npos) << ran.Output;
  EXPECT_NE(ran.Output.find("\n==> Initialization\n\n \u2713 Preparing terminal UI\n"), std::string::npos)
      << ran.Output;

  // Here the option follows the command, and it must still choose the language.
  ran = RunProgram(program({"stop", "--lang", "pt"}, BaseEnv(tmp)));
  EXPECT_EQ(ran.Output.find("Chose locale"), std::string::npos);
  EXPECT_NE(ran.Output.find(" \u2713 Preparando a interface do terminal\n"), std::string::npos) << ran.Output;

  // version asks nothing wherever it stands, after a global option too.
  ran = RunProgram(program({"--debug", "version"}, BaseEnv(tmp)), "de\n");
  EXPECT_EQ(ran.Output.find("==> Initialization"), std::string::npos) << ran.Output;
}

// Help and the completion scripts print only what they are asked for: no question, no
// preparation, no lock (`completion bash > /etc/bash_completion.d/vek-installer` works).
TEST_F(EntryTest, HelpAndCompletionRunNoPreparation) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {
      {{"help"}, "The VEK on-premise installer"},
      {{"help", "install"}, "Long describtion is in progress"},
      {{"completion", "bash"}, "# bash completion"},
      {{"completion", "zsh"}, "#compdef vek-installer"},
  };
  for (const auto& c : cases) {
    auto ran = RunProgram(program(c.args, BaseEnv(tmp)));  // no answer to a question
    EXPECT_EQ(ran.Status, 0) << ran.Output;
    // Searching backwards from position 0 can match only at the very start, so not even a blank
    // line may precede the expected text.
    EXPECT_EQ(ran.Output.rfind(c.starts, 0), 0u) << ran.Output;
    for (const char* preparation : {"Chose locale", "==> Initialization", "Checking"})
      EXPECT_EQ(ran.Output.find(preparation), std::string::npos) << preparation << "\n" << ran.Output;
    EXPECT_FALSE(std::filesystem::exists(tmp / "vek_installer.lock"));
  }
  // The program's own commands, beyond the specified ones, say what they do and show examples
  // of themselves.
  for (std::vector<std::string> own : {std::vector<std::string>{"bundle"},
                                       {"bundle", "create"},
                                       {"bundle", "verify"},
                                       {"bundle", "push"},
                                       {"status"},
                                       {"check"},
                                       {"doctor"},
                                       {"rollback"}}) {
    // The path is put together before --help is appended, so {"bundle", "create"} gives
    // "vek-installer bundle create", the form the examples must show.
    std::string path = "vek-installer";
    for (const auto& word : own) path += " " + word;
    own.push_back("--help");
    auto ran = RunProgram(program(own, BaseEnv(tmp)));
    EXPECT_EQ(ran.Status, 0) << ran.Output;
    // The misspelt word belongs to the placeholder text that "help install" prints, so finding it
    // would mean that a command has no description of its own.
    EXPECT_EQ(ran.Output.find("describtion"), std::string::npos) << ran.Output;
    auto examples = ran.Output.find("\nExamples:\n  # ");
    ASSERT_NE(examples, std::string::npos) << ran.Output;
    // An example line may be the bare command or the command followed by a space and arguments.
    // Requiring a newline or a space after the path keeps a longer word with the same beginning
    // from matching. When the bare form is found, the expression yields examples, already known to
    // be a valid position.
    EXPECT_NE(ran.Output.find("\n  " + path + "\n", examples) == std::string::npos
                  ? ran.Output.find("\n  " + path + " ", examples)
                  : examples,
              std::string::npos)
        << ran.Output;
    EXPECT_LT(examples, ran.Output.find("\nFlags:\n")) << ran.Output;
  }
}

TEST_F(EntryTest, SignalsDuringAPromptEndWithTheirStatusAndLogAWarning) {
  // The statuses are 128 plus the signal's number: SIGINT is 2 and gives 130, SIGTERM is 15 and
  // gives 143, SIGHUP is 1 and gives 129.
  struct Case {
    int sig;
    int status;
    const char* name;
  } cases[] = {{SIGINT, 130, "interrupt"}, {SIGTERM, 143, "terminated"}, {SIGHUP, 129, "hangup"}};
  testing::WriteFile(tmp / "vek_installer.lock", "");  // not this process's lock
  for (const auto& c : cases) {
    Spawn asked = program({"stop"}, BaseEnv(tmp));
    asked.Terminal = true;  // the question is asked on a terminal only
    testing::Child child(asked);
    // The signal may be sent only once the question is on screen; sent earlier, it could arrive
    // during startup and the case would no longer test a prompt.
    ASSERT_TRUE(child.WaitForOutput("Chose locale by key: ")) << child.Output();
    child.Signal(c.sig);
    EXPECT_EQ(child.Wait(), c.status) << c.name;
    // The log is not deleted between the signals, but each warning carries its own signal's name,
    // so an earlier run's line cannot satisfy a later check.
    EXPECT_NE(
        Log().find(std::string("level=warning msg=\"Signal catched: ") + c.name + ", Starting clean up procedure\""),
        std::string::npos)
        << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(tmp / "vek_installer.lock"));
}

TEST_F(EntryTest, ColoursOnlyOnATerminalWithoutNoColor) {
  // The extra entries replace BaseEnv's TERM=dumb. Giving the language on the command line means
  // that no question waits for an answer on the terminal.
  Spawn tty = program({"--lang", "en", "stop"}, BaseEnv(tmp, {{"TERM", "xterm"}}));
  tty.Terminal = true;
  auto ran = RunProgram(tty);
  EXPECT_NE(ran.Output.find("\x1b[32m \u2713 Preparing terminal UI\x1b[0m"), std::string::npos) << ran.Output;

  // Either setting must be enough by itself to turn colours off on a terminal: NO_COLOR beside a
  // capable TERM, or TERM=dumb without NO_COLOR.
  for (auto env : {BaseEnv(tmp, {{"TERM", "xterm"}, {"NO_COLOR", ""}}), BaseEnv(tmp, {{"TERM", "dumb"}})}) {
    Spawn plain = program({"--lang", "en", "stop"}, env);
    plain.Terminal = true;
    ran = RunProgram(plain);
    EXPECT_EQ(ran.Output.find("\x1b["), std::string::npos);
    EXPECT_NE(ran.Output.find(" \u2713 Preparing terminal UI"), std::string::npos);
  }
  ran = RunProgram(program({"--lang", "en", "stop"}, BaseEnv(tmp, {{"TERM", "xterm"}})));  // not a terminal
  EXPECT_EQ(ran.Output.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
