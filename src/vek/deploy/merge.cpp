/*
 * Builds one table from the operator's value files and assignment expressions, and lays such a
 * table over defaults. The two kinds of merge run in opposite directions: mergeMaps lets its
 * second argument win and stores a null like any other value, while the coalesce functions fill
 * gaps in the destination and treat its nulls as deletion marks. A null given by the operator thus
 * survives MergeValues and can still remove a default when the tree is coalesced.
 */
#include "vek/deploy/merge.hpp"

#include <fmt/format.h>

#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/deploy/set_parser.hpp"

namespace vek::deploy {

std::expected<Values, base::Error> Options::MergeValues() const {
  base::LogDebug("Merging values");
  // Qualified because the member vector `Values` hides the type of that name inside this method.
  deploy::Values merged = EmptyTable();
  for (const auto& path : ValueFiles) {
    base::LogInfo("Custom values file {} detected", path);
    auto text = base::ReadFile(path);
    if (!text) return std::unexpected(text.error());
    auto tree = ParseYAML(*text);
    if (!tree) return std::unexpected(base::Error::Wrap(fmt::format("failed to parse {}", path), tree.error()));
    merged = mergeMaps(merged, *tree);
  }
  for (const auto& path : SetFiles) {
    base::LogInfo("Custom values set from {} detected", path);
    auto text = base::ReadFile(path);
    if (!text) return std::unexpected(text.error());
    std::size_t number = 0;
    // The last line needs no newline: for "a=1\nb=2" (7 characters) the passes end at 3 and 7,
    // then `at` is 8 and the loop stops.
    for (std::size_t at = 0; at <= text->size();) {
      std::size_t end = std::min(text->find('\n', at), text->size());
      std::string line = text->substr(at, end - at);
      at = end + 1;
      // Counted before blank and comment lines are skipped, so the number in an error matches the
      // file.
      ++number;
      // With a CRLF ending left on, "a=1" would store the text "1\r" instead of the integer 1.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos || line.starts_with('#')) continue;
      base::LogInfo("Custom value set detected: {}", MaskSetExpression(line));
      if (auto parsed = ParseInto(line, merged); !parsed)
        return std::unexpected(base::Error::Wrap(
            fmt::format("failed parsing line {} of the --set-from file {}", number, path), parsed.error()));
    }
  }
  for (const auto& expression : Values) {
    base::LogInfo("Custom value set detected: {}", MaskSetExpression(expression));
    if (auto parsed = ParseInto(expression, merged); !parsed)
      return std::unexpected(base::Error::Wrap("failed parsing --set data", parsed.error()));
  }
  // The tree ends up in the cache, whose reader refuses deeper trees: refuse it now.
  if (auto fits = CheckDepth(merged); !fits) return std::unexpected(fits.error());
  return merged;
}

Values mergeMaps(const Values& a, const Values& b) {
  // A side that is no table counts as empty, so a values file without a table at its root changes
  // nothing.
  Values out = istable(a) ? a : EmptyTable();
  if (!istable(b)) return out;
  for (const auto& [key, value] : b.items()) {
    auto existing = out.find(key);
    if (istable(value) && existing != out.end() && istable(*existing)) {
      *existing = mergeMaps(*existing, value);
    } else {
      // Also taken when only one side is a table: {x: {p: 1}} merged with {x: null} leaves x null.
      out[key] = value;
    }
  }
  return out;
}

Values& coalesceTablesFullKey(Values& dst, const Values& src) {
  if (src.is_null()) return dst;
  if (dst.is_null()) {
    dst = src;
    return dst;
  }
  for (const auto& [key, value] : src.items()) {
    auto it = dst.find(key);
    if (it == dst.end()) {
      dst[key] = value;
    } else if (it->is_null()) {
      // A null is used up only when `src` has the key; otherwise it stays in the result. Erasing
      // is safe because the loop walks `src`, which must therefore not be the same object as
      // `dst`.
      dst.erase(it);
    } else if (istable(*it) && istable(value)) {
      coalesceTablesFullKey(*it, value);
    }
  }
  return dst;
}

void coalesceValues(const Values& c, Values& v) {
  // The top level follows the same rules as every nested table.
  if (istable(c)) coalesceTablesFullKey(v, c);
}

std::expected<Values, base::Error> CoalesceValues(const Values& srcValues, const Values& descVals) {
  Values copy = istable(descVals) ? descVals : EmptyTable();
  coalesceValues(srcValues, copy);
  return copy;
}

}  // namespace vek::deploy
