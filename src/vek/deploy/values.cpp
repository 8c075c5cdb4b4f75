/*
 * Guards and searches the tree of deployment values. One recursive walk enforces the nesting
 * limit, two lookups answer a missing key with null instead of an error, and the last functions
 * word the error of a value of the wrong kind.
 */
#include "vek/deploy/values.hpp"

#include <fmt/format.h>
#include <strings.h>

#include "vek/base/text.hpp"

namespace vek::deploy {
namespace {

bool fitsDepth(const Values& v, int depth) {
  // The root is depth 0, so a value at depth 512 passes and one at 513 is refused, which also
  // bounds this recursion.
  if (depth > kMaxDepth) return false;
  if (v.is_structured())
    for (const auto& child : v)
      if (!fitsDepth(child, depth + 1)) return false;
  return true;
}

}  // namespace

base::Error DepthError(const char* format) {
  return base::Error(fmt::format("{}: nesting too deep (more than {} levels)", format, kMaxDepth));
}

std::expected<void, base::Error> CheckDepth(const Values& v) {
  if (!fitsDepth(v, 0)) return std::unexpected(DepthError("values"));
  return {};
}

bool istable(const Values& v) { return v.is_object(); }

Values EmptyTable() { return Values::object(); }

const Values* FindKey(const Values& table, std::string_view key) {
  if (!table.is_object()) return nullptr;
  if (auto it = table.find(key); it != table.end()) return &*it;
  // The sizes are compared first because `key` need not end in a zero byte: strncasecmp then stays
  // within both texts.
  for (const auto& [k, v] : table.items())
    if (k.size() == key.size() && strncasecmp(k.c_str(), key.data(), key.size()) == 0) return &v;
  return nullptr;
}

const Values& Lookup(const Values& tree, std::string_view dottedPath) {
  // One shared null that outlives the call, so a miss can be returned by reference; a hit refers
  // into `tree` and lives only as long as it.
  static const Values kNull = nullptr;
  const Values* at = &tree;
  for (std::string_view key : base::Split(dottedPath, '.')) {
    if (!at->is_object()) return kNull;
    auto it = at->find(std::string(key));
    if (it == at->end()) return kNull;
    at = &*it;
  }
  return *at;
}

const char* KindName(Values::value_t kind) {
  switch (kind) {
    case Values::value_t::object: return "object";
    case Values::value_t::array: return "array";
    case Values::value_t::string: return "string";
    case Values::value_t::boolean: return "boolean";
    case Values::value_t::null: return "null";
    default: return "number";
  }
}

base::Error DecodeError(const Values& found, std::string_view field, std::string_view type) {
  return base::Error(
      fmt::format("json: cannot decode {} into field {} of type {}", KindName(found.type()), field, type));
}

}  // namespace vek::deploy
