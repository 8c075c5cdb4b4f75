/*
 * Renders a small template language, with field references and if/else/end over a value tree, into
 * text. Convert drives it: TemplateParser turns the template into a tree of nodes, then execute
 * walks the tree, looks each path up with resolve and appends the output to the engine's Result.
 * Parsing finishes before anything is rendered, so a syntax error leaves Result empty. Nodes carry
 * their line and source so that errors found while rendering can still point into the template.
 */
#include "vek/deploy/template.hpp"

#include <fmt/format.h>

#include "vek/base/text.hpp"

namespace vek::deploy {
namespace {

struct Node {
  enum Kind { Text, Field, If } kind = Text;
  std::string text;               // Text
  std::vector<std::string> path;  // Field, and the condition of If
  // The two branches of an If; `otherwise` stays empty when there is no {{else}}, so a false
  // condition then renders nothing.
  std::vector<Node> then, otherwise;
  int line = 1;
  std::string source;  // the action as written, for messages
};

class TemplateParser {
 public:
  TemplateParser(const std::string& name, const std::string& text) : name_(name), text_(text) {}

  // At the top level no {{if}} is open, so a keyword left in `stop` has nothing to close and is an
  // error.
  std::expected<std::vector<Node>, base::Error> Parse() {
    std::vector<Node> nodes;
    std::string stop;
    if (auto r = list(nodes, stop, 0); !r) return std::unexpected(r.error());
    if (!stop.empty()) return std::unexpected(error(fmt::format("unexpected {{{{{}}}}}", stop)));
    return nodes;
  }

 private:
  base::Error error(const std::string& what) const {
    return base::Error(fmt::format("template: {}:{}: {}", name_, line_, what));
  }

  // Reads nodes up to the end of the text or an {{else}}/{{end}}, whose keyword lands in `stop`.
  std::expected<void, base::Error> list(std::vector<Node>& nodes, std::string& stop, int depth) {
    // Each nested {{if}} adds one level and its {{else}} branch shares that level, so 100 nested
    // ifs parse and the 101st fails. This bounds the recursion here and, since execute follows the
    // same tree, there too.
    if (depth > 100) return std::unexpected(error("nesting too deep"));
    while (pos_ < text_.size()) {
      auto open = text_.find("{{", pos_);
      if (open != pos_) {
        std::string chunk = text_.substr(pos_, open == std::string::npos ? std::string::npos : open - pos_);
        // The node takes `line_` before the chunk's newlines are counted, so it records the line
        // where the text begins.
        nodes.push_back(Node{Node::Text, chunk, {}, {}, {}, line_, ""});
        for (char c : chunk) line_ += c == '\n';
        pos_ += chunk.size();
        if (open == std::string::npos) break;
      }
      auto close = text_.find("}}", open + 2);
      if (close == std::string::npos) return std::unexpected(error("unclosed action"));
      std::string action = base::TrimSpace(text_.substr(open + 2, close - open - 2));
      // Kept apart because an action may span lines: the node reports where it opens, while
      // `line_` moves on past it.
      int actionLine = line_;
      for (std::size_t i = open; i < close; ++i) line_ += text_[i] == '\n';
      pos_ = close + 2;
      if (action == "end" || action == "else") {
        stop = action;
        return {};
      }
      if (action.rfind("if ", 0) == 0 || action == "if") {
        Node node{Node::If, "", {}, {}, {}, actionLine, action};
        auto cond = fieldPath(base::TrimSpace(action.substr(2)));
        if (!cond) return std::unexpected(cond.error());
        node.path = *cond;
        // `inner` tells how the branch ended: "else" opens the second branch, "end" closes the if,
        // and an empty string means that the text ran out.
        std::string inner;
        if (auto r = list(node.then, inner, depth + 1); !r) return r;
        if (inner == "else") {
          if (auto r = list(node.otherwise, inner, depth + 1); !r) return r;
          if (inner == "else") return std::unexpected(error("expected end; found {{else}}"));
        }
        if (inner != "end") return std::unexpected(error("unexpected EOF"));
        nodes.push_back(std::move(node));
        continue;
      }
      auto path = fieldPath(action);
      if (!path) return std::unexpected(path.error());
      nodes.push_back(Node{Node::Field, "", *path, {}, {}, actionLine, action});
    }
    return {};
  }

  // Turns ".a.b" into {"a", "b"}; a lone "." gives an empty path, which resolve answers with the
  // root itself. A first character other than a dot is reported as an unknown function, so
  // pipelines, literals and calls are all refused.
  std::expected<std::vector<std::string>, base::Error> fieldPath(const std::string& expr) {
    if (expr.empty()) return std::unexpected(error("missing value for command"));
    if (expr == ".") return std::vector<std::string>{};
    if (expr[0] != '.') {
      std::string word = expr.substr(0, expr.find(' '));
      return std::unexpected(error(fmt::format("function {} not defined", base::Quote(word))));
    }
    std::vector<std::string> path;
    for (std::string_view key : base::Split(std::string_view(expr).substr(1), '.')) {
      for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
          return std::unexpected(error(fmt::format("unexpected {} in operand", base::Quote(std::string(1, c)))));
      if (key.empty()) return std::unexpected(error("unexpected . after term"));
      path.emplace_back(key);
    }
    return path;
  }

  std::string name_;
  // A reference, not a copy: the template string must outlive the parser. Convert passes the
  // engine's own member, which does.
  const std::string& text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// A null tree value, not a null pointer. resolve returns its address for a missing key, so a
// successful result can always be dereferenced.
const Values kMissing = nullptr;

// The value at `path`; a step through something that is neither a table nor missing (null
// too) fails.
std::expected<const Values*, base::Error> resolve(const Values& root, const Node& node, const std::string& name) {
  const Values* at = &root;
  auto failure = [&](const std::string& why) {
    return base::Error(fmt::format("template: {}:{}: executing {} at <{}>: {}", name, node.line, base::Quote(name),
                                   node.source.substr(node.source.find('.')), why));
  };
  for (const auto& key : node.path) {
    // Only a missing key ends a path quietly; a key that holds null cannot be stepped through.
    if (at->is_null()) return std::unexpected(failure(fmt::format("nil pointer evaluating interface {{}}.{}", key)));
    if (!at->is_object())
      return std::unexpected(failure(fmt::format("can't evaluate field {} in type {}", key, at->type_name())));
    auto it = at->find(key);
    // The rest of the path is skipped: with no "a" in the root, {{.a.b.c}} gives the missing
    // value, whereas "a: null" fails at the step to "b".
    if (it == at->end()) return &kMissing;
    at = &*it;
  }
  return at;
}

// Decides which branch an If takes. Texts count by length, not meaning, so "false" and "0" are
// true; zero, null, and empty texts, lists and tables are false.
bool truth(const Values& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();  // json::empty() is false for texts
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::expected<void, base::Error> execute(const std::vector<Node>& nodes, const Values& root, const Engine& engine,
                                         std::string& out) {
  for (const auto& node : nodes) {
    switch (node.kind) {
      case Node::Text: out += node.text; break;
      case Node::Field: {
        auto v = resolve(root, node, engine.Name);
        if (!v) return std::unexpected(v.error());
        std::string printed = PrintValue(**v);
        // Null and missing values skip the quoting and come out as the bare "<no value>" from
        // PrintValue.
        if (engine.QuoteForEnvFile && !(*v)->is_null()) {
          auto quoted = QuoteEnvValue(printed);
          if (!quoted)
            return std::unexpected(
                base::Error(fmt::format("template: {}:{}: executing {} at <{}>: {}", engine.Name, node.line,
                                        base::Quote(engine.Name), node.source, quoted.error().Text())));
          printed = *quoted;
        }
        out += printed;
        break;
      }
      case Node::If: {
        auto v = resolve(root, node, engine.Name);
        if (!v) return std::unexpected(v.error());
        // Both branches append to the same `out` and see the same root, so a path means the same
        // inside an if as outside it.
        if (auto r = execute(truth(**v) ? node.then : node.otherwise, root, engine, out); !r) return r;
        break;
      }
    }
  }
  return {};
}

}  // namespace

// Sets the name alone, which error messages use; Template and Values have to be filled in before
// Convert.
Engine NewTemplareEngine(const std::string& name) {
  Engine e;
  e.Name = name;
  return e;
}

// Nested values print recursively and without quotes: {"a": [1, "x"]} becomes map[a:[1 x]].
// Integers reach the default case, where dump writes their digits.
std::string PrintValue(const Values& v) {
  switch (v.type()) {
    case Values::value_t::null: return "<no value>";
    case Values::value_t::string: return v.get<std::string>();
    case Values::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Values::value_t::number_float: return base::FormatDouble(v.get<double>());
    case Values::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PrintValue(v[i]);
      return out + "]";
    }
    case Values::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + PrintValue(item);
        first = false;
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

std::expected<std::string, base::Error> QuoteEnvValue(const std::string& text) {
  // `unsigned char` matters: as signed values, the bytes of non-ASCII UTF-8 text would be negative
  // and fail the 0x20 test. Newlines and tabs are refused.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(base::Error("a value holds a control character, which an env file cannot carry"));
  // Inner spaces need no quotes, so `a b` stays bare, while ` a` becomes `' a'` and `a#b` becomes
  // `'a#b'`. The emptiness test comes first because front() and back() need a character.
  bool plain =
      !text.empty() && text.find_first_of("$#'\"\\`") == std::string::npos && text.front() != ' ' && text.back() != ' ';
  if (text.empty() || plain) return text;
  // Single quotes are literal to compose; a value with a single quote goes in double quotes.
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  // Here backslash, double quote and dollar get a backslash: `it's $5` becomes `"it's \$5"`.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The rendered text goes to Result, and `out` receives just the quoted error message, which is
// also returned. When rendering fails midway, Result keeps what was written before the failing
// node, so read it only after success.
std::expected<void, base::Error> Engine::Convert(std::ostream& out) {
  Result.clear();
  auto nodes = TemplateParser(Name, Template).Parse();
  if (!nodes) {
    out << base::Quote(nodes.error().Text());
    return std::unexpected(nodes.error());
  }
  if (auto r = execute(*nodes, Values, *this, Result); !r) {
    out << base::Quote(r.error().Text());
    return r;
  }
  return {};
}

}  // namespace vek::deploy
