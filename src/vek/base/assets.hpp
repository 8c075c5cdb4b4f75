#pragma once
// The program's built-in files (message catalogues, configuration, deployment bundle),
// embedded at build time from the repository's assets/ folder.

#include <optional>
#include <string_view>
#include <vector>

namespace vek::base {

// The bytes of the built-in file at `path` (relative to assets/, e.g. "translates/en.yaml").
std::optional<std::string_view> Asset(std::string_view path);

// Every built-in file's path, in name order.
std::vector<std::string_view> AssetNames();

}  // namespace vek::base
