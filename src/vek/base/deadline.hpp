#pragma once
// The time by which a request must have its answer; none means no limit.

#include <chrono>
#include <optional>

namespace vek::base {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

}  // namespace vek::base
