/*
 * Drives the text interface through in-memory output streams and a real input descriptor, so both
 * the exact bytes written and the waiting for input are tested. Output messages pass through
 * option parsing, translation, formatting and decoration before they reach a stream. Questions are
 * tried on a pipe, which can deliver lines, end early or stay silent, and on a pseudo-terminal for
 * the secret answer. Tests that need something to happen while a question waits do it from a
 * second thread.
 */
#include "vek/terminal/ui.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "support/pipe.hpp"

namespace vek::terminal {
namespace {

TEST(Interpret, SeparatesOptionsFromArgumentsAndLastOptionWins) {
  std::ostringstream other;
  // Options may stand anywhere among the arguments: "a" and 3 still fill %s and %d in order, and
  // the later info style replaces the error style.
  auto out = Interpret("%s=%d", {WithErrorStyle(), "a", WithWriter(other), 3, WithInfoStyle()});
  EXPECT_EQ(out.Text, "a=3");
  EXPECT_EQ(out.Style, "info");
  EXPECT_EQ(out.Writer, &other);
}

// Shares one context with the interface it builds, so a test can cancel while a question is
// waiting.
struct UIFixture : ::testing::Test {
  std::ostringstream out, err;
  testing::Pipe input;
  std::shared_ptr<base::Context> ctx = std::make_shared<base::Context>();

  std::unique_ptr<basicUI> MakeUI(bool colored = false, bool english = true,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::shared_ptr<const translator::Localizer> localizer;
    if (english) localizer = translator::InitTranslator().GetLocalizer("en");
    // The false after the descriptor marks the input as not a terminal, the case in which an
    // unanswered question runs into the limit set next.
    Terminal term{&out, &err, input.ReadFd(), false, colored};
    term.UnattendedAnswerLimit = limit;
    return NewBasicUI(ctx, localizer, term);
  }
};

TEST_F(UIFixture, OutputTranslatesFormatsAndDecorates) {
  auto ui = MakeUI();
  ui->Output("init", WithHeaderStyle());
  ui->Output("Export target is: %s", "/tmp", WithInfoStyle());
  ui->Output("dockerComposeCommand", WithSuccessStyle());
  ui->Output("wrongVersionOfDockerAPI", "1.40", "1.41", WithErrorStyle());
  ui->Output("notAKey %s", "x", WithWarningStyle());
  ui->Output("two\nlines", WithInfoStyle());
  ui->Output("lib", WithLibraryStyle());
  ui->Output("");
  EXPECT_EQ(out.str(),
            "\n==> Initialization\n"
            "    Export target is: /tmp\n"
            " \u2713 Checking docker-compose command\n"
            " * notAKey x\n"
            "    two\n    lines\n"
            " --> lib\n"
            "\n");
  // Error lines go to standard error, the same text.
  EXPECT_EQ(err.str(),
            " ! You are using a lower version 1.40 of docker API than the required version 1.41. Update your docker "
            "installation first.\n");
  // The summary of a run repeats its warnings and errors: they are kept as shown.
  auto notes = ui->Notes();
  // Only the error and the warning leave notes; the info, success, header and library lines do
  // not. The note text is translated and formatted but lacks the " ! " or " * " mark.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Style, "error");
  EXPECT_EQ(notes[0].Text.substr(0, 31), "You are using a lower version 1");
  EXPECT_EQ(notes[1].Text, "notAKey x");
}

TEST_F(UIFixture, NoLocalizerShowsKeysAsPassed) {
  auto ui = MakeUI(false, false);
  ui->Output("init", WithSuccessStyle(), WithHeaderStyle());
  EXPECT_EQ(out.str(), "\n==> init\n");
}

TEST_F(UIFixture, ColoursWrapEachStyledPiece) {
  auto ui = MakeUI(true);
  ui->Output("ok", WithSuccessStyle());
  // Each line gets its own colour start and reset, with the reset before the line break, so no
  // colour runs over into the next line.
  ui->Output("a\nb", WithInfoStyle());
  // The bold variant still gets the error mark and goes to the error stream.
  ui->Output("bad", WithStyle("error-bold"));
  ui->Output("plain");
  EXPECT_EQ(out.str(),
            "\x1b[32m \u2713 ok\x1b[0m\n"
            "\x1b[m    a\x1b[0m\n\x1b[m    b\x1b[0m\n"
            "plain\n");
  EXPECT_EQ(err.str(), "\x1b[31;1m ! bad\x1b[0m\n");
}

TEST_F(UIFixture, PipedAnswersReachSuccessiveQuestionsWithTheirSpaces) {
  auto ui = MakeUI();
  // Both answers are written at once, so the first question must not swallow the second line. The
  // line ending goes, including the carriage return, but the spaces around "y" stay.
  input.Write("es\n  y \r\n");
  auto first = ui->Input({"doYouActivate", "info", false});
  auto second = ui->Input({"Next?", "info", false});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*first, "es");
  EXPECT_EQ(*second, "  y ");
  EXPECT_EQ(out.str(), "    Do you want to activate the checkpoint now? (Y/N)     Next? ");
}

TEST_F(UIFixture, EndOfInputBeforeALineIsAFailure) {
  auto ui = MakeUI();
  // Without a line break the text is not accepted as an answer, even though some input did arrive.
  input.Write("partial");
  input.CloseWrite();
  auto answer = ui->Input({"Q", "info", false});
  EXPECT_FALSE(answer);
}

// Standard input that is no terminal and never answers (an open pipe) does not hold the run:
// the question gives up at its limit, saying why.
TEST_F(UIFixture, AnUnattendedQuestionGivesUpAtItsLimit) {
  auto ui = MakeUI(false, true, std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto answer = ui->Input({"doYouActivate", "info", false});
  // The bound is far above the 200 ms limit, to tolerate a slow machine, and far below the 60 s
  // default, so a limit that was ignored would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(answer);
  // The 200 ms limit is reported as 1 s, not cut down to 0.
  EXPECT_NE(answer.error().Text().find("no answer came on standard input (not a terminal) within 1 s"),
            std::string::npos)
      << answer.error().Text();
}

TEST_F(UIFixture, CancellationAbandonsTheQuestionAtOnce) {
  auto ui = MakeUI();
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  auto answer = ui->Input({"Q", "info", false});
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "context canceled");
  // The line break after the abandoned prompt lets later output start on a fresh line.
  EXPECT_EQ(out.str(), "    Q \n");
}

// A secret answer is read with echo off on a real pseudo-terminal, trimmed, and echo is back on afterwards.
TEST(SecretInput, TrimsTheAnswerAndRestoresEcho) {
  int master = -1, slave = -1;
  // The test holds the master end, acting as keyboard and screen, while the interface reads from
  // the slave end.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::ostringstream out, err;
  auto ctx = std::make_shared<base::Context>();
  auto ui = NewBasicUI(ctx, nullptr, Terminal{&out, &err, slave, true, false});
  std::thread typist([master] {
    // Gives Input time to switch echo off; text typed earlier would be echoed and fail the last
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string typed = "  s3cret \n";
    std::ignore = ::write(master, typed.data(), typed.size());
  });
  auto answer = ui->Input({"Password:", "info", true});
  typist.join();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "s3cret");
  // The user's Enter is not echoed, so the interface writes the line break itself.
  EXPECT_EQ(out.str(), "    Password: \n");
  termios t{};
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  // Nothing typed was echoed back to the terminal.
  char buf[64];
  // With nothing echoed there is nothing to read, and a blocking read would hang here;
  // non-blocking, it returns -1.
  fcntl(master, F_SETFL, O_NONBLOCK);
  ssize_t n = ::read(master, buf, sizeof buf);
  EXPECT_LE(n, 0) << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace vek::terminal
