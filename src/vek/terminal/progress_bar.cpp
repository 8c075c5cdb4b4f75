/*
 * Draws a progress bar that moves forward through Add and Finish, both of which end in draw. A new
 * state is compared with the text drawn last, and on a terminal also held back by the time since
 * then.
 */
#include "vek/terminal/progress_bar.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vek::terminal {

// A max below 1 becomes 1, because draw divides by it.
ProgressBar::ProgressBar(std::ostream& out, int max, bool colored, bool terminal, std::string label)
    : out_(out), max_(max < 1 ? 1 : max), colored_(colored), terminal_(terminal), label_(std::move(label)) {
  draw(false);
}

void ProgressBar::Add(int n) {
  current_ = std::min(max_, current_ + n);
  draw(false);
}

void ProgressBar::Finish() {
  current_ = max_;
  draw(true);
}

void ProgressBar::draw(bool final) {
  constexpr int kWidth = 50;
  // With 2 of 5 done, 2 * 50 / 5 gives 20 cells: 19 '=' and the tip '>'.
  int filled = current_ * kWidth / max_;
  std::string bar;
  auto green = [&](const char* s) { return colored_ ? std::string("\x1b[32m") + s + "\x1b[0m" : std::string(s); };
  for (int i = 0; i < filled; ++i) bar += (i == filled - 1 && filled < kWidth) ? green(">") : green("=");
  bar += std::string(static_cast<std::size_t>(kWidth - filled), ' ');
  std::string line = fmt::format(" {} {:3}% [{}] ({}/{})", label_, current_ * 100 / max_, bar, current_, max_);
  auto now = std::chrono::steady_clock::now();
  if (terminal_) {
    bool due = last_.empty() || now - lastDraw_ >= std::chrono::milliseconds(250);
    // The final draw skips both checks, since it alone writes the line feed that ends the redrawn
    // line.
    if (!final && (line == last_ || !due)) return;
    out_ << '\r' << line << (final ? "\n" : "");
  } else {
    if (line == last_) return;
    out_ << line << '\n';
  }
  last_ = std::move(line);
  lastDraw_ = now;
  out_.flush();
}

}  // namespace vek::terminal
