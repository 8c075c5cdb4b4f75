#include "vek/terminal/service_table.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vek::terminal {
namespace {

TEST(ServiceTable, AlignsTheColumnsAndRedrawsInPlace) {
  std::ostringstream out;
  ServiceTable table(out, {"SERVIÇO", "ESTADO", "SAÚDE"}, false);
  table.Draw({{RowMark::Waiting, {"api", "running", "starting", "up for 3s of 10s"}},
              {RowMark::Ready, {"scheduler-agent", "running", "-"}}});
  std::string first = out.str();
  // Accented headings count one column per letter.
  EXPECT_EQ(first,
            "      SERVIÇO          ESTADO   SAÚDE\n"
            "    \u00b7 api              running  starting  up for 3s of 10s\n"
            "    \u2713 scheduler-agent  running  -\n");
  out.str("");
  // The next look replaces all three lines: back to the heading, the rest cleared.
  table.Draw({{RowMark::Failed, {"api", "exited", "-"}}});
  EXPECT_EQ(out.str(),
            "\x1b[3F\x1b[J"
            "      SERVIÇO  ESTADO  SAÚDE\n"
            "    ! api      exited  -\n");
}

TEST(ServiceTable, UpForReadsAtAGlance) {
  struct Case {
    long long seconds;
    const char* want;
  } cases[] = {{-1, "-"}, {0, "0s"}, {59, "59s"}, {60, "1m00s"}, {187, "3m07s"}, {7500, "2h05m"}};
  for (const auto& c : cases) EXPECT_EQ(UpFor(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace vek::terminal
