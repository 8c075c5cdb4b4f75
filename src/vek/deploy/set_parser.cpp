#include "vek/deploy/set_parser.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vek/base/text.hpp"
#include "vek/deploy/secrets.hpp"

namespace vek::deploy {
namespace {

// Reading past the end is how the grammar ends; it is a state, not a failure.
struct Eof {};

class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  // Characters up to the first of `stops` (not included in the result), with backslash
  // escapes resolved; `last` is the stop met, or 0 at the end of input.
  std::string Until(std::string_view stops, char& last, bool& eof) {
    std::string out;
    eof = false;
    while (true) {
      if (pos_ >= in_.size()) {
        eof = true;
        last = 0;
        return out;
      }
      char c = in_[pos_++];
      if (stops.find(c) != std::string_view::npos) {
        last = c;
        return out;
      }
      if (c == '\\') {
        if (pos_ >= in_.size()) {
          eof = true;
          last = 0;
          return out;
        }
        out += in_[pos_++];
        continue;
      }
      out += c;
    }
  }
  bool Next(char& c) {
    if (pos_ >= in_.size()) return false;
    c = in_[pos_++];
    return true;
  }
  void Unread() { --pos_; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

using Result = std::expected<void, base::Error>;
// A parse step that may also end at the end of input.
struct Step {
  std::optional<base::Error> error;
  bool eof = false;
};

Values typedVal(const std::string& v) {
  std::string lower = base::ToLower(v);
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (lower == "null") return nullptr;
  if (v == "0") return std::int64_t{0};
  if (!v.empty() && v[0] != '0') {
    std::string_view digits = v;
    if (digits[0] == '+') digits.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return n;
  }
  return v;
}

void set(Values& data, const std::string& key, Values value) {
  if (key.empty()) return;
  data[key] = std::move(value);
}

base::Error keyError(const std::string& key, const Values& found, const char* wanted) {
  return base::Error(
      fmt::format("unable to parse key: value of \"{}\" is {}, not {}", key, KindName(found.type()), wanted));
}

class SetParser {
 public:
  explicit SetParser(std::string_view in) : sc_(in) {}

  Result Parse(Values& data) {
    while (true) {
      Step s = key(data, 0);
      if (s.error) return std::unexpected(*s.error);
      if (s.eof) return {};
    }
  }

 private:
  // `{a,b}`: a list; anything else is no list (the scanner is left where it was).
  // Returns nullopt for "not a list"; sets eof when the input ended before the value.
  std::optional<Values> valList(Step& step) {
    char c = 0;
    if (!sc_.Next(c)) {
      step.eof = true;
      return Values::array();
    }
    if (c != '{') {
      sc_.Unread();
      return std::nullopt;
    }
    Values list = Values::array();
    while (true) {
      char last = 0;
      bool eof = false;
      std::string item = sc_.Until(",}", last, eof);
      if (eof) {
        step.error = base::Error("list must terminate with '}'");
        return list;
      }
      list.push_back(typedVal(item));
      if (last == '}') {
        // A comma after the closing brace ends this assignment.
        if (sc_.Next(c) && c != ',') sc_.Unread();
        return list;
      }
    }
  }

  // The value after '=': a list in braces or a typed scalar up to the next comma.
  Step value(Values& out) {
    Step step;
    auto list = valList(step);
    if (step.error) return step;
    if (list) {
      out = std::move(*list);
      if (step.eof) out = "";
      return step;
    }
    char last = 0;
    bool eof = false;
    out = typedVal(sc_.Until(",", last, eof));
    step.eof = eof;
    return step;
  }

  // Every step down a path (into a table, deeper into a list, from a list item into a table)
  // counts against one limit, whatever form the path takes.
  static std::optional<Step> descend(int& nestedNameLevel) {
    if (++nestedNameLevel <= kMaxNestedNameLevel) return std::nullopt;
    return Step{base::Error(fmt::format("value name nested level is greater than maximum supported nested level of {}",
                                        kMaxNestedNameLevel)),
                false};
  }

  Step key(Values& data, int nestedNameLevel) {
    char last = 0;
    bool eof = false;
    std::string k = sc_.Until("=[,.", last, eof);
    if (eof) {
      if (k.empty()) return Step{std::nullopt, true};
      return Step{base::Error(fmt::format("key {} has no value", base::Quote(k))), false};
    }
    switch (last) {
      case '[': {
        auto index = keyIndex();
        if (!index) return Step{base::Error::Wrap("error parsing index", index.error()), false};
        if (k.empty()) {
          // An unnamed list is parsed for its errors and then dropped.
          Values scratch = Values::array();
          return listItem(scratch, *index, nestedNameLevel);
        }
        if (data.contains(k) && !data[k].is_array()) return Step{keyError(k, data[k], "array"), false};
        // Assigned in place: copying the list for every assignment made long expressions quadratic.
        Values& list = data[k];
        if (list.is_null()) list = Values::array();
        return listItem(list, *index, nestedNameLevel);
      }
      case '=': {
        Values v;
        Step s = value(v);
        if (s.error) return s;
        set(data, k, std::move(v));
        return s;
      }
      case ',':
        set(data, k, "");
        return Step{base::Error(fmt::format("key {} has no value (cannot end with ,)", base::Quote(k))), false};
      case '.': {
        if (auto deeper = descend(nestedNameLevel)) return *deeper;
        bool existed = data.contains(k);
        if (existed && !data[k].is_object()) return Step{keyError(k, data[k], "object"), false};
        Values scratch = Values::object();
        Values& inner = k.empty() ? scratch : data[k];
        if (inner.is_null()) inner = Values::object();
        Step s = key(inner, nestedNameLevel);
        bool empty = inner.empty();
        if (empty && !existed && !k.empty()) data.erase(k);  // `inner` is gone from here on
        if (!s.error && empty) return Step{base::Error(fmt::format("key map {} has no value", base::Quote(k))), false};
        return s;
      }
    }
    return Step{base::Error("parse error"), false};
  }

  std::expected<int, base::Error> keyIndex() {
    char last = 0;
    bool eof = false;
    std::string v = sc_.Until("]", last, eof);
    if (eof) return std::unexpected(base::Error("EOF"));
    int n = 0;
    std::string_view digits = v;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected(
          base::Error(fmt::format("strconv.Atoi: parsing {}: {}", base::Quote(v),
                                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax")));
    return n;
  }

  // Makes list[index] exist (padding with nulls) within the budget of values one expression
  // may build.
  std::optional<base::Error> reach(Values& list, std::size_t index) {
    if (list.size() > index) return std::nullopt;
    built_ += index + 1 - list.size();
    if (built_ > kMaxNodes) return base::Error(fmt::format("expression builds more than {} values", kMaxNodes));
    while (list.size() <= index) list.push_back(nullptr);
    return std::nullopt;
  }

  Step listItem(Values& list, int i, int nestedNameLevel) {
    if (i < 0) return Step{base::Error(fmt::format("negative {} index not allowed", i)), false};
    if (i > kMaxIndex)
      return Step{base::Error(fmt::format("index of {} is greater than maximum supported index of {}", i, kMaxIndex)),
                  false};
    char last = 0;
    bool eof = false;
    std::string k = sc_.Until("[.=", last, eof);
    if (!k.empty())
      return Step{base::Error(fmt::format("unexpected data at end of array index: {}", base::Quote(k))), false};
    if (eof) return Step{std::nullopt, true};
    auto at = static_cast<std::size_t>(i);
    switch (last) {
      case '=': {
        Values v;
        Step s = value(v);
        if (s.error) return s;
        if (auto e = reach(list, at)) return Step{e, false};
        list[at] = std::move(v);
        return s;
      }
      case '[': {
        if (auto deeper = descend(nestedNameLevel)) return *deeper;
        auto next = keyIndex();
        if (!next) return Step{base::Error::Wrap("error parsing index", next.error()), false};
        if (list.size() > at && !list[at].is_null() && !list[at].is_array())
          return Step{keyError(fmt::format("[{}]", i), list[at], "array"), false};
        if (auto e = reach(list, at)) return Step{e, false};
        if (list[at].is_null()) list[at] = Values::array();
        return listItem(list[at], *next, nestedNameLevel);
      }
      case '.': {
        if (auto deeper = descend(nestedNameLevel)) return *deeper;
        if (list.size() > at && !list[at].is_null() && !list[at].is_object())
          return Step{keyError(fmt::format("[{}]", i), list[at], "object"), false};
        if (auto e = reach(list, at)) return Step{e, false};
        if (list[at].is_null()) list[at] = Values::object();
        return key(list[at], nestedNameLevel);
      }
    }
    return Step{base::Error("parse error"), false};
  }

  Scanner sc_;
  std::size_t built_ = 0;  // list entries made so far, padding included
};

}  // namespace

std::expected<void, base::Error> ParseInto(std::string_view expression, Values& data) {
  if (!data.is_object()) data = Values::object();
  return SetParser(expression).Parse(data);
}

std::string MaskSetExpression(std::string_view expression) {
  std::string out;
  std::size_t i = 0;
  while (i < expression.size()) {
    // The key path runs to '='; its last segment decides whether the value is secret.
    std::size_t keyStart = i;
    while (i < expression.size() && expression[i] != '=' && expression[i] != ',') {
      if (expression[i] == '\\') ++i;
      ++i;
    }
    std::string path(expression.substr(keyStart, std::min(i, expression.size()) - keyStart));
    out += path;
    if (i >= expression.size()) break;
    out += expression[i];
    if (expression[i++] == ',') continue;
    // Any key of the path that names a secret makes the whole value one, as the tree's mask does.
    bool secret = false;
    for (auto segment : base::Split(path, '.')) {
      std::string key(segment);
      secret = secret || IsSecretKey(key.substr(0, key.find('[')));
    }
    std::size_t valueStart = i;
    int depth = 0;
    while (i < expression.size() && (depth > 0 || expression[i] != ',')) {
      if (expression[i] == '\\')
        ++i;
      else if (expression[i] == '{')
        ++depth;
      else if (expression[i] == '}')
        --depth;
      ++i;
    }
    i = std::min(i, expression.size());
    out += secret ? std::string("***") : std::string(expression.substr(valueStart, i - valueStart));
    if (i < expression.size()) out += expression[i++];
  }
  return out;
}

}  // namespace vek::deploy
