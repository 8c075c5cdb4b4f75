#pragma once
// A table of the checkpoint's services while they are waited for. On a terminal it is drawn
// again in place at every look, so the operator sees each service's state, health, restarts
// and time up as they change; elsewhere the caller prints lines instead.

#include <ostream>
#include <string>
#include <vector>

namespace vek::terminal {

enum class RowMark { Ready, Waiting, Failed };

struct TableRow {
  RowMark Mark = RowMark::Waiting;
  std::vector<std::string> Cells;  // one per heading; the last may run on without a heading
};

class ServiceTable {
 public:
  ServiceTable(std::ostream& out, std::vector<std::string> headings, bool colored);
  // Replaces the table drawn last (if any) with these rows.
  void Draw(const std::vector<TableRow>& rows);

 private:
  std::ostream& out_;
  std::vector<std::string> headings_;
  bool colored_;
  int drawn_ = 0;  // the lines of the table on the screen
};

// "-" before a start, then "42s", "3m07s", "2h05m".
std::string UpFor(long long seconds);

}  // namespace vek::terminal
