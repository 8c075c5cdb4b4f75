// ToYAML: block style with two-space indentation, the layout yaml-cpp's emitter gives, written
// directly into one string. Whatever a reader would take differently from what the tree holds
// (a text that reads as another kind, a document marker, a merge key, a line break) is quoted.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "vek/base/text.hpp"
#include "vek/deploy/values.hpp"
#include "vek/deploy/yaml_scalar.hpp"

namespace vek::deploy {
namespace {

// Keys longer than this are written in the explicit form ("? key"): readers take no longer
// implicit keys.
constexpr std::size_t kLongestImplicitKey = 1024;

// Code points a plain scalar may not hold and a double-quoted one writes as an escape:
// C0 and C1 controls, DEL, the Unicode line and paragraph separators and the byte-order mark.
bool needsEscape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

bool isIndicator(char c) {
  static constexpr std::string_view kIndicators = "[]{},#&*!|>'\"%@`";
  return kIndicators.find(c) != std::string_view::npos;
}

// Whether the text, written plain, reads back as this same text.
bool plainReadsBack(std::string_view text) {
  if (text.empty() || text == "<<") return false;
  if (text.starts_with("---") || text.starts_with("...")) return false;
  char first = text.front(), last = text.back();
  if (isIndicator(first) || first == ' ' || last == ' ' || last == ':') return false;
  if ((first == '-' || first == '?' || first == ':') && (text.size() == 1 || text[1] == ' ')) return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  return ResolvePlain(std::string(text)).is_string();
}

std::expected<void, base::Error> writeText(std::string_view text, std::string& out) {
  bool plain = plainReadsBack(text);
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = base::DecodeUTF8(text, i, cp);
    if (n == 0) return std::unexpected(base::Error("yaml: a text is not valid UTF-8"));
    if (needsEscape(cp)) {
      plain = false;
      switch (cp) {
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        case 0: quoted += "\\0"; break;
        default:
          quoted += cp < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(cp))
                              : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      }
    } else if (cp == '"' || cp == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(cp);
    } else {
      quoted.append(text.substr(i, n));
    }
    i += n;
  }
  if (plain)
    out.append(text);
  else
    out += quoted + "\"";
  return {};
}

void writeNumber(double d, std::string& out) {
  if (std::isnan(d))
    out += ".nan";
  else if (std::isinf(d))
    out += d > 0 ? ".inf" : "-.inf";
  else if (d == 0 && std::signbit(d))
    out += "-0.0";  // as an integer it would read back without its sign
  else if (std::trunc(d) == d && std::abs(d) < 9e15)
    out += fmt::format("{}", static_cast<std::int64_t>(d));
  else
    out += base::FormatDouble(d);
}

class Writer {
 public:
  std::expected<std::string, base::Error> Write(const Values& v) {
    if (auto done = value(v, 0, true); !done) return std::unexpected(done.error());
    out_ += '\n';
    return std::move(out_);
  }

 private:
  void indent(int n) { out_.append(static_cast<std::size_t>(n), ' '); }

  // Writes `v` at `column`. `fresh`: nothing stands on the current line before it, so a
  // block collection starts right here; otherwise a block collection starts on a new line.
  std::expected<void, base::Error> value(const Values& v, int column, bool fresh) {
    switch (v.type()) {
      case Values::value_t::object:
        if (v.empty()) return emptyCollection("{}", column, fresh);
        return table(v, column, fresh);
      case Values::value_t::array:
        if (v.empty()) return emptyCollection("[]", column, fresh);
        return list(v, column, fresh);
      case Values::value_t::string: return writeText(v.get_ref<const std::string&>(), out_);
      case Values::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return {};
      case Values::value_t::null: out_ += '~'; return {};
      case Values::value_t::number_float: writeNumber(v.get<double>(), out_); return {};
      default: out_ += v.dump(); return {};
    }
  }

  std::expected<void, base::Error> emptyCollection(const char* text, int column, bool fresh) {
    if (!fresh) {
      out_ += '\n';
      indent(column);
    }
    out_ += text;
    return {};
  }

  std::expected<void, base::Error> table(const Values& v, int column, bool fresh) {
    bool first = true;
    for (const auto& [key, child] : v.items()) {
      if (!first || !fresh) {
        out_ += '\n';
        indent(column);
      }
      first = false;
      // The limit holds for the key as written, escapes and quotes included.
      std::string written;
      if (auto done = writeText(key, written); !done) return done;
      bool explicitKey = written.size() > kLongestImplicitKey;
      if (explicitKey) out_ += "? ";
      out_ += written;
      if (explicitKey) {
        out_ += '\n';
        indent(column);
      }
      out_ += ':';
      if (child.is_structured()) {
        if (auto done = value(child, column + 2, false); !done) return done;
      } else {
        out_ += ' ';
        if (auto done = value(child, column + 2, false); !done) return done;
      }
    }
    return {};
  }

  std::expected<void, base::Error> list(const Values& v, int column, bool fresh) {
    bool first = true;
    for (const auto& item : v) {
      if (!first || !fresh) {
        out_ += '\n';
        indent(column);
      }
      first = false;
      if (item.is_array() && !item.empty()) {
        // A list in a list starts on the next line, two further in.
        out_ += '-';
        if (auto done = value(item, column + 2, false); !done) return done;
      } else {
        out_ += "- ";
        if (auto done = value(item, column + 2, true); !done) return done;
      }
    }
    return {};
  }

  std::string out_;
};

}  // namespace

std::expected<std::string, base::Error> ToYAML(const Values& v) {
  if (auto fits = CheckDepth(v); !fits) return std::unexpected(DepthError("yaml"));
  return Writer().Write(v);
}

}  // namespace vek::deploy
