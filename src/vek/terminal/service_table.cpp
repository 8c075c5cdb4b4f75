/*
 * Writes a table with aligned columns over the one it drew before. Draw first finds each column's
 * width from headings and rows, then builds cursor movement and text as one string and writes it
 * at once. drawn_ carries the line count to the next call, which needs the cursor still on the
 * line below the table, so nothing else may be written to the screen in between.
 */
#include "vek/terminal/service_table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vek/terminal/style.hpp"

namespace vek::terminal {
namespace {

// What a cell takes on the screen: its code points (the headings of some languages are not ASCII).
std::size_t width(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "ção" is 3 wide, not
  // 5.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(const std::string& text, std::size_t to) {
  std::size_t w = width(text);
  return w >= to ? text : text + std::string(to - w, ' ');
}

}  // namespace

ServiceTable::ServiceTable(std::ostream& out, std::vector<std::string> headings, bool colored)
    : out_(out), headings_(std::move(headings)), colored_(colored) {}

void ServiceTable::Draw(const std::vector<TableRow>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& h : headings_) widths.push_back(width(h));
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.Cells.size(); ++i) {
      // A row longer than the headings adds columns, so widths[i] exists for every cell that is
      // padded below.
      if (i >= widths.size()) widths.push_back(0);
      widths[i] = std::max(widths[i], width(row.Cells[i]));
    }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      bool last = i + 1 == cells.size();
      text += last ? cells[i] : padded(cells[i], widths[i]) + "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  std::string frame;
  // Back to the first line of the table drawn before, and everything below it cleared.
  if (drawn_ > 0) frame += fmt::format("\x1b[{}F\x1b[J", drawn_);
  // Six spaces match the four, the mark and the blank that stand before a row's cells.
  frame += "      " + line(headings_) + '\n';
  for (const auto& row : rows) {
    const char* mark = row.Mark == RowMark::Ready ? "\u2713" : row.Mark == RowMark::Failed ? "!" : "\u00b7";
    const Color& color = row.Mark == RowMark::Ready    ? colorSuccess
                         : row.Mark == RowMark::Failed ? colorError
                                                       : colorInfo;
    std::string text = fmt::format("    {} {}", mark, line(row.Cells));
    frame += (colored_ ? color.Sprint(text) : text) + '\n';
  }
  out_ << frame;
  out_.flush();
  drawn_ = static_cast<int>(rows.size()) + 1;
}

std::string UpFor(long long seconds) {
  if (seconds < 0) return "-";
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  // 7500 s gives 2 hours and 125 % 60 = 5 minutes, so "2h05m"; the seconds are dropped.
  return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
}

}  // namespace vek::terminal
