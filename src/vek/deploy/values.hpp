#pragma once
// The tree of deployment values. A value is text, boolean, double, 64-bit integer, list,
// table or null; the two number kinds stay apart (a double prints differently from an
// integer). nlohmann::json holds exactly these kinds, with tables as sorted maps.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"

namespace vek::deploy {

// A table (the tree's top level) or any value inside it.
using Values = nlohmann::json;

// Deepest nesting accepted from files and expressions, and the most values one file may expand
// to (aliases can multiply a small file).
inline constexpr int kMaxDepth = 512;
inline constexpr std::size_t kMaxNodes = 2'000'000;

// The error of a tree nested deeper than kMaxDepth, naming the format ("yaml", "json").
base::Error DepthError(const char* format);
// Refuses a tree nested deeper than kMaxDepth, the limit every reader of a stored tree applies.
std::expected<void, base::Error> CheckDepth(const Values& v);

// True for the table kind only.
bool istable(const Values& v);

// An empty table.
Values EmptyTable();

// Reads YAML by YAML 1.1 rules: unquoted true/yes/on/... and false/no/off/... (also
// capitalised or all capitals) are booleans, every number is a double, empty, ~ and null are
// null, anchors, aliases and merge keys (<<) are resolved and keys are always text. An empty
// or null document gives an empty table; any other top level than a mapping is an error.
std::expected<Values, base::Error> ParseYAML(std::string_view text);

// Reads JSON; every number becomes a double. The top level may be any value.
std::expected<Values, base::Error> ParseJSON(std::string_view text);

// Compact JSON (no spaces), keys in byte order, numbers as other tools of the service write
// them: doubles in their shortest form without a fraction when integral (3.0 -> 3), with an
// exponent below 1e-6 and from 1e21; "<", ">" and "&" escaped.
std::string ToJSON(const Values& v);

// YAML text of a tree: keys sorted, texts that would read as another kind quoted, integral
// numbers without a fraction.
std::expected<std::string, base::Error> ToYAML(const Values& v);

// The member `key` of a table: the exact key first, else the first key equal to it without
// regard to case (as the service's and the files' other readers match names); null when the
// value is no table or has no such key.
const Values* FindKey(const Values& table, std::string_view key);

// The value at the dotted path ("global.proxy.host"), or null when any step is missing or
// not a table.
const Values& Lookup(const Values& tree, std::string_view dottedPath);

// The kind of a value in JSON's words, as every decoding error names it: "object", "array",
// "string", "boolean", "number" or "null".
const char* KindName(Values::value_t kind);
// "json: cannot decode <kind of found> into field <field> of type <type>": the one error of a
// record decoder that meets a value of the wrong kind.
base::Error DecodeError(const Values& found, std::string_view field, std::string_view type);

}  // namespace vek::deploy
