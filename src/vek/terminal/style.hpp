#pragma once
// The output styles: each puts the text into a format (a prefix) and, on a colour terminal,
// wraps it in an ANSI select-graphic-rendition sequence.

#include <string>
#include <string_view>
#include <vector>

namespace vek::terminal {

struct Color {
  std::vector<int> Attributes;  // written in this order, joined with ';'
  // "\x1b[<attrs>m" + text + "\x1b[0m"
  std::string Sprint(std::string_view text) const;
};

// The colours of the styles, made once.
extern const Color colorHeader, colorInfo, colorError, colorErrorBold, colorLibrary, colorSuccess, colorSuccessBold,
    colorWarning, colorWarningBold, colorDiffUnchanged, colorDiffAdded, colorDiffRemoved;

// The text decorated by style `name`; "info" decorates each line on its own, every other
// known style the whole text; an unknown or empty name leaves the text as it is.
std::string Decorate(std::string_view text, std::string_view name, bool colored);

}  // namespace vek::terminal
