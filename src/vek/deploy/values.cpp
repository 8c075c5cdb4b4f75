#include "vek/deploy/values.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "vek/base/text.hpp"

namespace vek::deploy {
namespace {

base::Error tooDeep(const char* format) {
  return base::Error(fmt::format("{}: nesting too deep (more than {} levels)", format, kMaxDepth));
}

const char* const kTrueWords[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
const char* const kFalseWords[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// An integer as YAML 1.1 writes it: decimal, 0x hex, 0o or leading-0 octal, 0b binary,
// with an optional sign; underscores are ignored.
std::optional<double> parseInt(std::string plain) {
  std::erase(plain, '_');
  std::string_view s = plain;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  double d = static_cast<double>(magnitude);
  return negative ? -d : d;
}

std::optional<double> parseFloat(std::string plain) {
  std::erase(plain, '_');
  static const char* const kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  for (const char* w : kInf)
    if (plain == w) return INFINITY;
  if (plain == "-.inf" || plain == "-.Inf" || plain == "-.INF") return -INFINITY;
  if (plain == ".nan" || plain == ".NaN" || plain == ".NAN") return NAN;
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < plain.size() && std::isdigit(static_cast<unsigned char>(plain[i]))) ++i;
    return i - start;
  };
  if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
  if (i < plain.size() && plain[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
  } else {
    if (digits() == 0) return std::nullopt;
    if (i < plain.size() && plain[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < plain.size() && (plain[i] == 'e' || plain[i] == 'E')) {
    ++i;
    if (i < plain.size() && (plain[i] == '+' || plain[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != plain.size()) return std::nullopt;
  const char* begin = plain.c_str() + (plain[0] == '+' ? 1 : 0);
  double d = 0;
  auto [end, ec] = std::from_chars(begin, plain.c_str() + plain.size(), d);
  if (ec != std::errc() || end != plain.c_str() + plain.size()) return std::nullopt;
  return d;
}

// The value of a plain (unquoted, untagged) scalar.
Values resolvePlain(const std::string& text) {
  if (isNullWord(text)) return nullptr;
  for (const char* w : kTrueWords)
    if (text == w) return true;
  for (const char* w : kFalseWords)
    if (text == w) return false;
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '+' || text[0] == '-' ||
                        text[0] == '.')) {
    if (auto i = parseInt(text)) return *i;
    if (auto f = parseFloat(text)) return *f;
  }
  return text;
}

void emit(YAML::Emitter& out, const Values& v);

void emitText(YAML::Emitter& out, const std::string& text) {
  // The reader would type this text as a boolean, number or null: quote it.
  if (!resolvePlain(text).is_string() && !text.empty()) out << YAML::DoubleQuoted << text;
  else out << text;
}

void emit(YAML::Emitter& out, const Values& v) {
  switch (v.type()) {
    case Values::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, value] : v.items()) {
        out << YAML::Key;
        emitText(out, key);
        out << YAML::Value;
        emit(out, value);
      }
      out << YAML::EndMap;
      return;
    case Values::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emit(out, item);
      out << YAML::EndSeq;
      return;
    case Values::value_t::string: emitText(out, v.get<std::string>()); return;
    case Values::value_t::boolean: out << (v.get<bool>() ? "true" : "false"); return;
    case Values::value_t::null: out << YAML::Null; return;
    case Values::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::abs(d) < 9e15) out << fmt::format("{}", static_cast<std::int64_t>(d));
      else out << base::FormatDouble(d);
      return;
    }
    default: out << v.dump(); return;
  }
}

bool isPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

bool textTagged(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str"; }

class Converter {
 public:
  std::expected<Values, base::Error> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return std::unexpected(tooDeep("yaml"));
    if (++nodes_ > kMaxNodes) return std::unexpected(base::Error("yaml: document expands to too many values"));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        if (textTagged(node)) return node.Scalar();
        return resolvePlain(node.Scalar());
      case YAML::NodeType::Sequence: {
        Values list = Values::array();
        for (const auto& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return list;
      }
      case YAML::NodeType::Map:
        return convertMap(node, depth);
    }
    return nullptr;
  }

 private:
  std::expected<Values, base::Error> convertMap(const YAML::Node& node, int depth) {
    Values table = EmptyTable();
    std::vector<YAML::Node> merges;
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      if (key.IsScalar() && isPlain(key) && key.Scalar() == "<<") {
        merges.push_back(entry.second);
        continue;
      }
      auto name = keyText(key);
      if (!name) return std::unexpected(name.error());
      auto v = Convert(entry.second, depth + 1);
      if (!v) return v;
      table[*name] = std::move(*v);
    }
    // Merged entries never override explicit keys; among merged mappings the earlier wins.
    for (const auto& merge : merges) {
      std::vector<YAML::Node> sources;
      if (merge.IsMap()) sources.push_back(merge);
      else if (merge.IsSequence())
        for (const auto& item : merge) sources.push_back(item);
      for (const auto& source : sources) {
        if (!source.IsMap()) return std::unexpected(base::Error("yaml: map merge requires map or sequence of maps as the value"));
        auto merged = Convert(source, depth + 1);
        if (!merged) return merged;
        for (auto& [k, v] : merged->items()) table.emplace(k, v);
      }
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
    Values v = resolvePlain(key.Scalar());
    if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
    if (v.is_number()) return base::FormatDouble(v.get<double>());
    if (v.is_null()) return std::string("null");
    return key.Scalar();
  }

  std::size_t nodes_ = 0;
};

bool fitsDepth(const Values& v, int depth) {
  if (depth > kMaxDepth) return false;
  if (v.is_structured())
    for (const auto& child : v)
      if (!fitsDepth(child, depth + 1)) return false;
  return true;
}

// Every number read from a file is a double.
std::expected<void, base::Error> normaliseNumbers(Values& v, int depth) {
  if (depth > kMaxDepth) return std::unexpected(tooDeep("json"));
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>()) : static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v)
      if (auto done = normaliseNumbers(child, depth + 1); !done) return done;
  }
  return {};
}

}  // namespace

std::expected<void, base::Error> CheckDepth(const Values& v) {
  if (!fitsDepth(v, 0)) return std::unexpected(tooDeep("values"));
  return {};
}

bool istable(const Values& v) { return v.is_object(); }

Values EmptyTable() { return Values::object(); }

std::expected<Values, base::Error> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(std::string("yaml: ") + e.what()));
  }
  if (!root.IsDefined() || root.IsNull()) return EmptyTable();
  if (!root.IsMap()) return std::unexpected(base::Error("yaml: the top level is not a mapping"));
  try {
    return Converter().Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(std::string("yaml: ") + e.what()));
  }
}

std::expected<Values, base::Error> ParseJSON(std::string_view text) {
  // The parser itself keeps its own stack; the depth is checked on the result.
  Values v = Values::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(base::Error("json: invalid document"));
  if (auto done = normaliseNumbers(v, 0); !done) return std::unexpected(done.error());
  return v;
}

namespace {

std::string jsonNumber(double d) {
  if (!std::isfinite(d)) return "null";
  double a = std::abs(d);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", as the service's own encoder writes it.
    auto e = s.find("e-0");
    if (e != std::string::npos && e + 4 == s.size()) s.erase(e + 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void jsonString(const std::string& text, std::string& out) {
  // nlohmann's escaping, then the HTML-sensitive characters and the line separators.
  std::string quoted = Values(text).dump(-1, ' ', false, Values::error_handler_t::replace);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (quoted.compare(i, 3, "\xe2\x80\xa8") == 0) out += "\\u2028", i += 2;
    else if (quoted.compare(i, 3, "\xe2\x80\xa9") == 0) out += "\\u2029", i += 2;
    else out += c;
  }
}

void jsonWrite(const Values& v, std::string& out) {
  switch (v.type()) {
    case Values::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        jsonString(key, out);
        out += ':';
        jsonWrite(value, out);
      }
      out += '}';
      return;
    }
    case Values::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        jsonWrite(v[i], out);
      }
      out += ']';
      return;
    }
    case Values::value_t::string: jsonString(v.get<std::string>(), out); return;
    case Values::value_t::number_float: out += jsonNumber(v.get<double>()); return;
    default: out += v.dump(); return;
  }
}

}  // namespace

std::string ToJSON(const Values& v) {
  std::string out;
  jsonWrite(v, out);
  return out;
}

std::expected<std::string, base::Error> ToYAML(const Values& v) {
  YAML::Emitter out;
  emit(out, v);
  if (!out.good()) return std::unexpected(base::Error(std::string("yaml: ") + out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

Values MaskSecrets(const Values& v) {
  if (v.is_array()) {
    Values out = Values::array();
    for (const auto& item : v) out.push_back(MaskSecrets(item));
    return out;
  }
  if (!v.is_object()) return v;
  Values out = Values::object();
  for (const auto& [key, value] : v.items())
    out[key] = (key == "password" || key == "token") ? Values("***") : MaskSecrets(value);
  return out;
}

const Values& Lookup(const Values& tree, std::string_view dottedPath) {
  static const Values kNull = nullptr;
  const Values* at = &tree;
  std::size_t start = 0;
  while (true) {
    auto dot = dottedPath.find('.', start);
    std::string key(dottedPath.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!at->is_object()) return kNull;
    auto it = at->find(key);
    if (it == at->end()) return kNull;
    at = &*it;
    if (dot == std::string_view::npos) return *at;
    start = dot + 1;
  }
}

}  // namespace vek::deploy
