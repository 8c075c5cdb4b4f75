#pragma once
// Whether an updated checkpoint held for its soak: every container there at the start still
// running, its restart count still, its health check not failing twice in a row and healthy at
// the end, as the engine's own record tells at each look. One failed check that passes again,
// or a slow start inside the check's start period, is not a failure.

#include <chrono>
#include <string>
#include <vector>

#include "vek/runtime/client.hpp"

namespace vek::autoupdate {

// One look at the checkpoint's containers during the soak.
struct SoakLook {
  std::chrono::system_clock::time_point At;
  std::vector<runtime::ContainerState> Containers;
};

struct SoakVerdict {
  bool Held = true;
  // The first failure's evidence: the service, what failed, when.
  std::string Service;
  std::string Evidence;
  std::chrono::system_clock::time_point When{};
};

// The health check's failures in a row that fail the soak.
inline constexpr int kSoakFailingStreak = 2;

// Judges the looks of one soak, in time order; the first look is what the soak began with.
SoakVerdict JudgeSoak(const std::vector<SoakLook>& looks);

}  // namespace vek::autoupdate
