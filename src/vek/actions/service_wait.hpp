#pragma once
// After compose has started the checkpoint: the wait until every service runs, has stayed up
// for the settle window without a restart and is healthy where it has a health check, judged
// by the engine's own record (its start times and clock, and its events of every exit). A
// service that exits for good or keeps restarting fails at once; one that is not ready when
// the limit ends fails then. A healthy checkpoint costs the settle window and the look that
// confirms it, a second later.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/arg.hpp"
#include "vek/runtime/client.hpp"

namespace vek::actions {

struct WaitOptions {
  std::chrono::seconds Settle{10};  // how long a service stays up before it counts as started
  std::chrono::seconds Limit{180};  // how long the wait may take; 0: one look, as things stand
};

// How long a swarm may take to converge on a deployed stack under the wait `wait`: its limit
// and a minute more (a swarm's tasks start before the wait can count them), and never less than
// compose's own limit.
inline std::chrono::seconds ConvergeLimitFor(const WaitOptions& wait) { return wait.Limit + std::chrono::seconds(60); }

// How many of a failed service's last lines are read (and at most five shown).
inline constexpr int kNotRunningLogLines = 30;

// How long after a look found every service settled a second look must find them all still as
// they were, with no exit in the engine's events, before success is said (at most the settle
// window).
inline constexpr std::chrono::milliseconds kConfirmAfter{1000};

// A service restarted this often during the wait is in a crash loop.
inline constexpr int kCrashLoopRestarts = 3;

enum class Readiness { Ready, Waiting, Failed };

struct Judgement {
  Readiness State = Readiness::Waiting;
  std::string Why;              // what is missing or wrong, in English for the log; empty when ready
  std::string Key;              // the same as a catalogue key; empty: Why is the engine's own word
  std::vector<base::Arg> Args;  // the values of Key
};

// Where one service stands at `now`; `restartsBefore` is its restart count when the wait first
// saw it.
Judgement Judge(const runtime::ContainerState& service, int restartsBefore, std::chrono::system_clock::time_point now,
                const WaitOptions& options);

// A service that did not become ready, with the reason.
struct NotReady {
  runtime::ContainerState Service;
  Judgement Why;
  // Its last lines, when read before what follows could take them away (an update's rollback
  // replaces the container); none: read them when shown.
  std::optional<std::string> Output;
};

// One service as a look of the wait found it.
struct Look {
  runtime::ContainerState Service;
  Judgement Judged;
  bool Changed = false;  // its state, health or restarts differ from the look before (always at the first)
};

// Hears of every look of the wait: every service, at `now`.
using WaitWatcher = std::function<void(const std::vector<Look>&, std::chrono::system_clock::time_point now)>;

// Polls the engine once a second until every container of the checkpoint is ready (and a look
// kConfirmAfter later, with the engine's events, confirms it), one fails, or the limit ends,
// telling `watcher` of each look. Gives the services that are not ready, none when all are.
std::expected<std::vector<NotReady>, base::Error> WaitForServices(Installer& installer, const WaitOptions& options,
                                                                  const WaitWatcher& watcher = nullptr);

}  // namespace vek::actions
