/*
 * Judges a soak by comparing each look with the first one. JudgeSoak takes the containers of the
 * first look as the baseline, finds each by name in every look and stops at the first fault. A
 * container that only appears later is not judged.
 */
#include "vek/autoupdate/soak.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vek::autoupdate {
namespace {

const runtime::ContainerState* named(const SoakLook& look, const std::string& name) {
  for (const auto& container : look.Containers)
    if (container.Name == name) return &container;
  return nullptr;
}

// What is wrong with `now` against how the soak found the container at its start; empty: nothing.
std::string fault(const runtime::ContainerState& first, const runtime::ContainerState* now, bool last) {
  if (!now) return "it is gone";
  if (now->State != "running")
    return now->State == "exited" ? fmt::format("it exited with status {}", now->ExitCode)
                                  : fmt::format("it is {}", now->State);
  // Only restarts since the first look count: 3 then 4 is one restart.
  if (now->RestartCount > first.RestartCount)
    return fmt::format("it restarted during the soak ({} restarts)", now->RestartCount - first.RestartCount);
  // "unhealthy" may come with a streak of 0; the text then still says 1.
  if (now->Health == "unhealthy" || now->FailingStreak >= kSoakFailingStreak)
    return fmt::format("its health check failed {} times in a row", std::max(now->FailingStreak, 1));
  // An empty Health is accepted; other unfinished states are tolerated until the last look.
  if (last && !now->Health.empty() && now->Health != "healthy")
    return fmt::format("its health check is still \"{}\" at the end of the soak", now->Health);
  return "";
}

}  // namespace

SoakVerdict JudgeSoak(const std::vector<SoakLook>& looks) {
  if (looks.empty()) return {false, "", "the soak saw nothing", {}};
  const SoakLook& start = looks.front();
  // Looks form the outer loop, so the earliest failure is reported.
  for (std::size_t i = 0; i < looks.size(); ++i)
    for (const auto& first : start.Containers) {
      std::string why = fault(first, named(looks[i], first.Name), i + 1 == looks.size());
      if (!why.empty()) return {false, first.Name, why, looks[i].At};
    }
  return {};
}

}  // namespace vek::autoupdate
