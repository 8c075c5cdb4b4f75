/*
 * Pins the text form of log lines through the static formatters, then drives the logger behind
 * Logger::Get() against a real file: open, write under two thresholds, close, read back.
 */
#include "vek/base/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace vek::base {
namespace {

// A colon alone forces quotes, so the timestamp is quoted while a-b.c_d/e@f^g+h09 stays bare.
// Inside quotes, a quote and a newline are escaped.
TEST(Logger, ValuesAreBareOnlyWithTheSafeCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"info", "info"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"two words", "\"two words\""},
      {"Signal catched: interrupt, Starting clean up procedure",
       "\"Signal catched: interrupt, Starting clean up procedure\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"2024-04-23T14:20:38+02:00", "\"2024-04-23T14:20:38+02:00\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::FormatValue(c.in), c.want) << c.in;
  EXPECT_EQ(Logger::FormatLine("2024-04-23T14:20:38+02:00", Level::Warning, "x y"),
            "time=\"2024-04-23T14:20:38+02:00\" level=warning msg=\"x y\"");
}

TEST(Logger, AppendsToA0600FileAndHonoursTheThreshold) {
  testing::TempDir dir;
  auto path = (dir / "vek.log").string();
  testing::WriteFile(path, "earlier run\n");
  ::chmod(path.c_str(), 0600);
  Logger& log = Logger::Get();
  testing::ScopedLogLevel level(Level::Info);
  ASSERT_TRUE(log.Open(path));
  LogDebug("hidden {}", 1);
  LogInfo("shown");
  // The threshold can change while the file is open and applies from the next call.
  log.SetLevel(Level::Debug);
  LogDebug("now {}", "visible");
  log.Close();
  std::string content = testing::ReadFile(path);
  // rfind with position 0 can match only at the very start, so Open must have kept the old content
  // ahead of the new.
  EXPECT_EQ(content.rfind("earlier run\n", 0), 0u);
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  EXPECT_NE(content.find(" level=info msg=shown\n"), std::string::npos);
  EXPECT_NE(content.find(" level=debug msg=\"now visible\"\n"), std::string::npos);

  auto fresh = (dir / "fresh.log").string();
  // Nothing exists at this path yet, so the 0600 checked below comes from Open itself.
  ASSERT_TRUE(log.Open(fresh));
  log.Close();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(log.Open((dir / "missing" / "x.log").string()));
}

}  // namespace
}  // namespace vek::base
