// ParseYAML: yaml-cpp's node tree converted into values.

#include <yaml-cpp/yaml.h>

#include "vek/base/text.hpp"
#include "vek/deploy/values.hpp"
#include "vek/deploy/yaml_scalar.hpp"

namespace vek::deploy {
namespace {

// yaml-cpp tags a plain scalar "?" and a quoted one "!", which is the only trace of the quotes
// left in the node.
bool isPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

bool textTagged(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str"; }

class Converter {
 public:
  // Converts one node and its children depth first; the first error ends the whole conversion. A
  // caller passes the depth of the node itself, 0 for the root.
  std::expected<Values, base::Error> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return std::unexpected(DepthError("yaml"));
    // Each visit counts, not each distinct node: a list of 1000 items reached through ten aliases
    // adds more than 10,000. This bounds the memory a small document can claim.
    if (++nodes_ > kMaxNodes) return std::unexpected(base::Error("yaml: document expands to too many values"));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return nullptr;
      case YAML::NodeType::Scalar:
        // Quoted "yes" stays text here, while plain yes goes on to ResolvePlain and becomes true.
        if (textTagged(node)) return node.Scalar();
        return ResolvePlain(node.Scalar());
      case YAML::NodeType::Sequence: {
        Values list = Values::array();
        for (const auto& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return list;
      }
      case YAML::NodeType::Map: return convertMap(node, depth);
    }
    return nullptr;
  }

 private:
  std::expected<Values, base::Error> convertMap(const YAML::Node& node, int depth) {
    Values table = EmptyTable();
    // Merge sources wait until the explicit keys are in the table, so the position of << within
    // the mapping does not matter.
    std::vector<YAML::Node> merges;
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      // A quoted "<<" is not plain and therefore becomes an ordinary key.
      if (key.IsScalar() && isPlain(key) && key.Scalar() == "<<") {
        merges.push_back(entry.second);
        continue;
      }
      auto name = keyText(key);
      if (!name) return std::unexpected(name.error());
      auto v = Convert(entry.second, depth + 1);
      if (!v) return v;
      // Assignment lets the last of several equal explicit keys win. Keys are compared in their
      // text form, so yes and true are the same key.
      table[*name] = std::move(*v);
    }
    // Merged entries never override explicit keys; among merged mappings the earlier wins.
    for (const auto& merge : merges) {
      std::vector<YAML::Node> sources;
      if (merge.IsMap())
        sources.push_back(merge);
      else if (merge.IsSequence())
        for (const auto& item : merge) sources.push_back(item);
      // A single mapping and a sequence of mappings take the same path from here; an empty
      // sequence merges nothing.
      for (const auto& source : sources) {
        if (!source.IsMap())
          return std::unexpected(base::Error("yaml: map merge requires map or sequence of maps as the value"));
        // Converting the source in full resolves its own merge keys first and counts its values
        // against the limits.
        auto merged = Convert(source, depth + 1);
        if (!merged) return merged;
        // emplace leaves an existing key alone. With b: 0 written explicitly and the sources {a:
        // 1} and {a: 2, b: 3}, the table ends with a = 1 and b = 0.
        for (auto& [k, v] : merged->items()) table.emplace(k, v);
      }
      // A scalar or null after << yields no sources, so the loop above never sees it and it has to
      // be refused here.
      if (!merge.IsMap() && !merge.IsSequence())
        return std::unexpected(base::Error("yaml: map merge requires map or sequence of maps as the value"));
    }
    return table;
  }

  // Keys are always text: a number, boolean or null key turns into its text form.
  std::expected<std::string, base::Error> keyText(const YAML::Node& key) {
    if (key.IsNull()) return std::string("null");
    if (!key.IsScalar()) return std::unexpected(base::Error("yaml: a key must be a scalar"));
    if (textTagged(key)) return key.Scalar();
    // Plain keys are typed like plain values before they become text, so on gives "true" and 0x10
    // gives the text of the number 16.
    Values v = ResolvePlain(key.Scalar());
    if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
    if (v.is_number()) return base::FormatDouble(v.get<double>());
    if (v.is_null()) return std::string("null");
    return key.Scalar();
  }

  // Shared by the whole recursion; a Converter therefore serves one document.
  std::size_t nodes_ = 0;
};

}  // namespace

std::expected<Values, base::Error> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(std::string("yaml: ") + e.what()));
  }
  if (!root.IsDefined() || root.IsNull()) return EmptyTable();
  if (!root.IsMap()) return std::unexpected(base::Error("yaml: the top level is not a mapping"));
  // Access to yaml-cpp nodes can throw as well, so the conversion has its own handler and callers
  // get errors only as return values.
  try {
    return Converter().Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(std::string("yaml: ") + e.what()));
  }
}

}  // namespace vek::deploy
