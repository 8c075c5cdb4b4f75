#pragma once
// The operator's value sources and how trees are laid over each other.

#include <expected>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::deploy {

// The operator's sources of values, in the order given on the command line.
struct Options {
  std::vector<std::string> ValueFiles;    // --values / -f
  std::vector<std::string> StringValues;  // not filled by any option; ignored
  std::vector<std::string> Values;        // --set
  // --set-from: files of --set expressions, one a line (blank lines and lines starting with "#"
  // skipped), so that values holding a secret stay off the command line.
  std::vector<std::string> SetFiles;
  std::vector<std::string> FileValues;  // not filled by any option; ignored

  // The value files (read from the local disk only) merged in order, then the expressions of the
  // --set-from files, then the --set expressions, each applied in order; later sources win.
  // Stops at the first failure.
  std::expected<deploy::Values, base::Error> MergeValues() const;
};

// Deep merge of two tables, b wins; lists are replaced, never merged element by element.
Values mergeMaps(const Values& a, const Values& b);

// Lays the operator's tree over the defaults: a copy of `descVals` where every key missing
// takes the default, tables on both sides recurse, and a null deletes the key. Neither input
// is changed.
std::expected<Values, base::Error> CoalesceValues(const Values& srcValues, const Values& descVals);
void coalesceValues(const Values& c, Values& v);
Values& coalesceTablesFullKey(Values& dst, const Values& src);

}  // namespace vek::deploy
