/*
 * Turns text into styled output: a style's name is looked up in a fixed table, its prefix is put
 * before the text and, if asked, both are wrapped in a colour sequence. Decorate is the way in by
 * name; code with its own layout can call a Color's Sprint directly.
 */
#include "vek/terminal/style.hpp"

#include <fmt/format.h>

#include "vek/base/text.hpp"

namespace vek::terminal {

const Color colorHeader{{1}};
// No attributes give "\x1b[m", which terminals read as a reset, so the text keeps the default
// look.
const Color colorInfo{{}};
const Color colorError{{31}};
const Color colorErrorBold{{31, 1}};
const Color colorLibrary{{36}};
const Color colorSuccess{{32}};
const Color colorSuccessBold{{32, 1}};
const Color colorWarning{{33}};
const Color colorWarningBold{{33, 1}};
const Color colorDiffUnchanged{{}};
const Color colorDiffAdded{{32}};
const Color colorDiffRemoved{{31}};

std::string Color::Sprint(std::string_view text) const {
  return fmt::format("\x1b[{}m{}\x1b[0m", fmt::join(Attributes, ";"), text);
}

namespace {

struct StyleDef {
  std::string_view name;
  std::string_view prefix;  // the format is prefix + text
  const Color* color;
};

// Decorate takes the first entry whose name matches, so names must be unique. The header's prefix
// begins with a line feed, which sets it off from the output before it.
const StyleDef kStyles[] = {
    {"header", "\n==> ", &colorHeader},
    {"info", "    ", &colorInfo},
    {"error", " ! ", &colorError},
    {"error-bold", " ! ", &colorErrorBold},
    {"library", " --> ", &colorLibrary},
    {"success", " \u2713 ", &colorSuccess},
    {"success-bold", " \u2713 ", &colorSuccessBold},
    {"warning", " * ", &colorWarning},
    {"warning-bold", " * ", &colorWarningBold},
    {"diff-added", "  ", &colorDiffAdded},
    {"diff-removed", "  ", &colorDiffRemoved},
    {"diff-unchanged", "  ", &colorDiffUnchanged},
};

std::string apply(const StyleDef& style, std::string_view text, bool colored) {
  std::string piece = std::string(style.prefix) + std::string(text);
  return colored ? style.color->Sprint(piece) : piece;
}

}  // namespace

std::string Decorate(std::string_view text, std::string_view name, bool colored) {
  for (const auto& style : kStyles) {
    if (style.name != name) continue;
    if (name != "info") return apply(style, text, colored);
    // Each line gets the prefix.
    std::string out;
    bool first = true;
    for (std::string_view line : base::Split(text, '\n')) {
      // The line feed goes between lines, outside the colour sequence: "a\nb" becomes "    a\n
      // b" with none at the end.
      out += first ? "" : "\n";
      first = false;
      out += apply(style, line, colored);
    }
    return out;
  }
  return std::string(text);
}

}  // namespace vek::terminal
