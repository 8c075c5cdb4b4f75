#pragma once
// Work spread over a few threads, and work tried again: the blobs a bundle fetches or pushes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/base/logger.hpp"

namespace vek::base {

// Runs `each(state, i)` for every i below `count` on up to `workers` threads (this one among
// them), each thread with its own `state` from `makeState` (its connections, say). Once one
// fails, no further i begins; the first failure is the result.
template <typename MakeState, typename Each>
std::expected<void, Error> ForEachInParallel(std::size_t count, int workers, MakeState makeState, Each each) {
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::optional<Error> firstError;
  auto work = [&] {
    auto state = makeState();
    for (std::size_t i = next++; i < count; i = next++) {
      {
        std::lock_guard held(lock);
        if (firstError) return;
      }
      std::expected<void, Error> done = each(state, i);
      if (done) continue;
      std::lock_guard held(lock);
      if (!firstError) firstError = std::move(done.error());
    }
  };
  const int threads = std::max(1, std::min<int>(workers, static_cast<int>(std::min<std::size_t>(count, 1024))));
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(work);
  work();
  for (auto& thread : others) thread.join();
  if (firstError) return std::unexpected(std::move(*firstError));
  return {};
}

// `attempt()` tried up to `attempts` times, with a pause doubling from `pause` between tries (each
// failure logged as a warning naming `what`); `final(error)` tells a failure no try mends.
template <typename Attempt, typename Final>
auto WithRetries(int attempts, std::chrono::milliseconds pause, const std::string& what, Attempt attempt, Final final)
    -> decltype(attempt()) {
  for (int tried = 1;; ++tried) {
    auto result = attempt();
    if (result || tried >= attempts || final(result.error())) return result;
    LogWarning("{} failed (try {} of {}), again in {} ms: {}", what, tried, attempts, pause.count(),
               result.error().Text());
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

}  // namespace vek::base
