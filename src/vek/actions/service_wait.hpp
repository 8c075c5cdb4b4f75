#pragma once
// After compose has started the checkpoint: the wait until every service runs, has stayed up
// for the settle window without a restart and is healthy where it has a health check. A
// service that exits for good or keeps restarting fails at once; one that is not ready when
// the limit ends fails then. A healthy checkpoint costs the settle window and no more.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/runtime/client.hpp"

namespace vek::actions {

struct WaitOptions {
  std::chrono::seconds Settle{10};  // how long a service stays up before it counts as started
  std::chrono::seconds Limit{180};  // how long the wait may take; 0: one look, as things stand
};

// A service restarted this often during the wait is in a crash loop.
inline constexpr int kCrashLoopRestarts = 3;

enum class Readiness { Ready, Waiting, Failed };

struct Judgement {
  Readiness State = Readiness::Waiting;
  std::string Why;  // what is missing or wrong, for the operator; empty when ready
};

// Where one service stands at `now`; `restartsBefore` is its restart count when the wait first
// saw it.
Judgement Judge(const runtime::ContainerState& service, int restartsBefore, std::chrono::system_clock::time_point now,
                const WaitOptions& options);

// A service that did not become ready, with the reason.
struct NotReady {
  runtime::ContainerState Service;
  std::string Why;
};

// Polls the engine once a second until every container of the checkpoint is ready, one fails,
// or the limit ends. `changed` hears of every service whose state, health or restarts changed
// since the last look (every one at the first). Gives the services that are not ready, none
// when all are.
std::expected<std::vector<NotReady>, base::Error> WaitForServices(
    Installer& installer, const WaitOptions& options,
    const std::function<void(const runtime::ContainerState&)>& changed = nullptr);

}  // namespace vek::actions
