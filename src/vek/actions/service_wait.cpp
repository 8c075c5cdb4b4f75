#include "vek/actions/service_wait.hpp"

#include <fmt/ranges.h>

#include <map>
#include <thread>
#include <tuple>

#include "vek/base/format.hpp"
#include "vek/base/logger.hpp"

namespace vek::actions {
namespace {

bool restartsByItself(const std::string& policy) { return !policy.empty() && policy != "no"; }

// A reason by its catalogue key, with its English form for the log.
Judgement because(Readiness state, const char* key, const char* english, std::vector<base::Arg> args = {}) {
  return {state, base::Sprintf(english, args), key, std::move(args)};
}

// The engine's own word for a state, shown as it is.
Judgement inState(Readiness state, const std::string& word) { return {state, word, "", {}}; }

// A service the engine restarted runs with its exit code reset: the code it last exited with
// during the wait is asked of the engine, so that a crash loop is shown with its code.
void addLastExitCodes(Installer& installer, std::vector<NotReady>& services,
                      const std::map<std::string, int>& restartsBefore, std::chrono::system_clock::time_point since) {
  for (auto& [service, why, output] : services) {
    auto before = restartsBefore.find(service.Name);
    bool restarted = before != restartsBefore.end() && service.RestartCount > before->second;
    if (service.ExitCode != 0 || !restarted || service.State == "exited" || service.State == "dead") continue;
    auto code = installer.Client->LastExitCode(std::nullopt, service.Id, since);
    if (!code) {
      base::LogWarning("the last exit code of {} cannot be read: {}", service.Name, code.error().Text());
      continue;
    }
    if (*code) service.ExitCode = **code;
  }
}

// How long until the next look: once a second, or sooner when the next service's settle
// window ends (or the look that confirms a settled checkpoint is due) before that; never past
// the limit, except for the confirming look.
std::chrono::steady_clock::duration nextLook(const std::vector<NotReady>& waiting,
                                             std::optional<std::chrono::steady_clock::time_point> allSettledAt,
                                             std::chrono::steady_clock::duration confirmAfter,
                                             std::chrono::system_clock::time_point now, const WaitOptions& options,
                                             std::chrono::steady_clock::time_point end) {
  using clock = std::chrono::steady_clock;
  if (allSettledAt)
    return std::max<clock::duration>(*allSettledAt + confirmAfter - clock::now(), std::chrono::milliseconds(10));
  clock::duration pause = std::chrono::seconds(1);
  for (const auto& w : waiting)
    if (w.Why.Key == "waitSettling")
      pause = std::min(pause, std::chrono::duration_cast<clock::duration>(w.Service.StartedAt + options.Settle - now +
                                                                          std::chrono::milliseconds(20)));
  pause = std::max<clock::duration>(pause, std::chrono::milliseconds(50));
  return std::max<clock::duration>(std::min<clock::duration>(pause, end - clock::now()), clock::duration{});
}

}  // namespace

Judgement Judge(const runtime::ContainerState& s, int restartsBefore, std::chrono::system_clock::time_point now,
                const WaitOptions& options) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // One look: running is all that is asked.
  if (options.Limit.count() == 0) {
    if (s.State == "running") return {Readiness::Ready, "", "", {}};
    return inState(Readiness::Failed, s.State);
  }
  int restarts = s.RestartCount - restartsBefore;
  if (restarts >= kCrashLoopRestarts)
    return because(Readiness::Failed, "waitRestarted", "restarted %d times while waiting", {restarts});
  if (s.State == "exited" || s.State == "dead") {
    // A one-shot service that did its work.
    if (s.ExitCode == 0 && !restartsByItself(s.RestartPolicy)) return {Readiness::Ready, "", "", {}};
    if (!restartsByItself(s.RestartPolicy))
      return because(Readiness::Failed, "waitExited", "exited with code %d", {s.ExitCode});
    return because(Readiness::Waiting, "waitExitedToRestart", "exited with code %d, to be restarted", {s.ExitCode});
  }
  if (s.State != "running") return inState(Readiness::Waiting, s.State);
  if (s.Health == "unhealthy") return because(Readiness::Waiting, "waitUnhealthy", "unhealthy");
  if (s.Health == "starting") return because(Readiness::Waiting, "waitHealthStarting", "health check not passed yet");
  auto up = duration_cast<seconds>(now - s.StartedAt);
  if (s.StartedAt != std::chrono::system_clock::time_point{} && up < options.Settle)
    return because(Readiness::Waiting, "waitSettling", "up for %ds of %ds",
                   {static_cast<std::int64_t>(up.count()), static_cast<std::int64_t>(options.Settle.count())});
  return {Readiness::Ready, "", "", {}};
}

namespace {

// The engine's clock: how far it is from this host's, asked once. Without an answer this
// host's clock is taken (an engine on this host shares it).
std::chrono::system_clock::duration engineClockOffset(Installer& installer) {
  auto offset = runtime::EngineClockOffset(*installer.Client->GetClient(),
                                           base::Deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  if (offset) return *offset;
  base::LogWarning("the engine's clock cannot be read, this host's is taken: {}", offset.error().Text());
  return {};
}

// The services a look found ready as running that the engine's events say died since their
// start: the listing is a moment old, the events are the engine's record.
std::expected<std::vector<std::string>, base::Error> diedWhileReady(Installer& installer,
                                                                    const std::vector<Look>& looks,
                                                                    std::chrono::system_clock::time_point since,
                                                                    std::chrono::system_clock::time_point until) {
  auto died = installer.Client->DiedBetween(std::nullopt, since, until);
  if (!died) return std::unexpected(base::Error::Wrap("the engine's record of exits cannot be read", died.error()));
  std::vector<std::string> names;
  for (const auto& look : looks) {
    if (look.Service.State != "running" || look.Service.Id.empty()) continue;
    for (const auto& [id, at] : *died)
      if (id == look.Service.Id && at >= look.Service.StartedAt) {
        names.push_back(look.Service.Name);
        break;
      }
  }
  return names;
}

}  // namespace

std::expected<std::vector<NotReady>, base::Error> WaitForServices(Installer& installer, const WaitOptions& options,
                                                                  const WaitWatcher& watcher) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + options.Limit;
  // Every time is the engine's: the start times it records, and its events.
  const auto offset = options.Limit.count() == 0 ? std::chrono::system_clock::duration{} : engineClockOffset(installer);
  auto engineNow = [&] { return std::chrono::system_clock::now() + offset; };
  const auto since = engineNow();
  const auto confirmAfter = std::min<clock::duration>(kConfirmAfter, options.Settle);
  std::optional<clock::time_point> allSettledAt;  // when a look first found every service ready
  std::map<std::string, int> restartsBefore;
  std::map<std::string, std::tuple<std::string, std::string, int>> seen;
  base::LogDebug("Waiting for the services: settle {}s, limit {}s", options.Settle.count(), options.Limit.count());
  while (true) {
    // The look's time is the listing's, which says what runs: a container's start time comes
    // from its own record, read after it, and the time up is counted to the moment it was seen
    // running. (Counted to the end of a slow round of reads, a container that crash-loops, seen
    // in one of its brief runs, looked settled.)
    auto now = engineNow();
    auto services = installer.Client->DescribeInStates(std::nullopt, {});
    if (!services) return std::unexpected(services.error());
    bool last = clock::now() >= end;
    std::vector<Look> looks;
    std::vector<NotReady> waiting, failed;
    for (const auto& s : *services) {
      // By name: a swarm replaces a failed task by a new one (a new id) in the same slot.
      auto [before, fresh] = restartsBefore.emplace(s.Name, s.RestartCount);
      auto look = std::make_tuple(s.State, s.Health, s.RestartCount);
      bool changed = fresh || seen[s.Name] != look;
      if (changed) {
        seen[s.Name] = look;
        base::LogInfo("service {}: {}{}, {} restarts", s.Name, s.State, s.Health.empty() ? "" : ", " + s.Health,
                      s.RestartCount);
      }
      Judgement judged = Judge(s, before->second, now, options);
      if (judged.State == Readiness::Failed) failed.push_back({s, judged});
      if (judged.State == Readiness::Waiting) waiting.push_back({s, judged});
      looks.push_back({s, std::move(judged), changed});
    }
    if (watcher) watcher(looks, now);
    if (!failed.empty()) {
      addLastExitCodes(installer, failed, restartsBefore, since);
      return failed;
    }
    if (waiting.empty() && options.Limit.count() == 0) return waiting;
    if (waiting.empty()) {
      // Settled by this look; success is said only when a look a moment later still finds every
      // service as it was, and the engine's events tell of no exit since: the engine records an
      // exit a moment after it happens, and a busy host's looks come late.
      if (!allSettledAt) allSettledAt = clock::now();
      if (clock::now() - *allSettledAt >= confirmAfter) {
        auto died = diedWhileReady(installer, looks, since, engineNow());
        if (!died) return std::unexpected(died.error());
        if (died->empty()) return waiting;
        base::LogInfo("died since the last look: {}", fmt::join(*died, ", "));
        allSettledAt.reset();
      }
    } else {
      allSettledAt.reset();
      if (last) {
        addLastExitCodes(installer, waiting, restartsBefore, since);
        return waiting;
      }
    }
    std::this_thread::sleep_for(nextLook(waiting, allSettledAt, confirmAfter, now, options, end));
  }
}

}  // namespace vek::actions
