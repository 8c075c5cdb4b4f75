#pragma once
// Durations as the configuration writes them: a sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h), such as "30s", "1h30m", "1.5h".

#include <chrono>
#include <expected>
#include <string_view>

#include "vek/base/error.hpp"

namespace vek::base {

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

}  // namespace vek::base
