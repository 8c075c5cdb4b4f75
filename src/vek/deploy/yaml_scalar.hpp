#pragma once
// How YAML 1.1 types a plain (unquoted, untagged) scalar; the reader and the writer agree on it.

#include <string>

#include "vek/deploy/values.hpp"

namespace vek::deploy {

// The value of a plain scalar: null for empty, ~ and null; a boolean for y/yes/true/on and
// n/no/false/off (also capitalised or all capitals); a double for YAML 1.1 integers (decimal,
// 0x, 0o or leading-0 octal, 0b, underscores ignored) and floats (.inf, .nan too); else the text.
Values ResolvePlain(const std::string& text);

}  // namespace vek::deploy
