#include "vek/terminal/progress_bar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace vek::terminal {
namespace {

TEST(ProgressBar, DrawsEachStateOnceOrRedrawsInPlaceOnATerminal) {
  std::ostringstream out;
  ProgressBar bar(out, 4, true, false);
  bar.Add(1);
  bar.Finish();
  std::string text = out.str();
  EXPECT_NE(text.find(" Downloading images...   0% [" + std::string(50, ' ') + "] (0/4)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[32m>\x1b[0m"), std::string::npos);
  EXPECT_NE(text.find("100% ["), std::string::npos);

  // Without a terminal each state is one line, the final one once.
  std::ostringstream plain;
  ProgressBar lines(plain, 2, false, false);
  lines.Add(1);
  lines.Add(1);
  lines.Finish();
  EXPECT_EQ(plain.str(), " Downloading images...   0% [" + std::string(50, ' ') + "] (0/2)\n" +
                             " Downloading images...  50% [" + std::string(24, '=') + ">" + std::string(25, ' ') +
                             "] (1/2)\n" + " Downloading images... 100% [" + std::string(50, '=') + "] (2/2)\n");

  // On a terminal the bar redraws in place: no line break until the end, a burst of states
  // drawn as few redraws.
  std::ostringstream tty;
  ProgressBar inPlace(tty, 100, true, true);
  for (int i = 0; i < 100; ++i) inPlace.Add(1);
  inPlace.Finish();
  std::string drawn = tty.str();
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 1);
  EXPECT_EQ(drawn.back(), '\n');
  EXPECT_LE(std::count(drawn.begin(), drawn.end(), '\r'), 3);
  EXPECT_NE(drawn.find("\x1b[32m=\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace vek::terminal
