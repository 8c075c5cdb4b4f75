#pragma once
// The process's cancellable context: cancelled once, when the main flow returns; a pending
// question waits on it so that it is abandoned at once.

#include <condition_variable>
#include <mutex>

namespace vek::base {

class Context {
 public:
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // For waiters that already hold Mutex().
  bool CancelledLocked() const { return cancelled_; }
  // The text of the error a cancelled wait reports.
  static constexpr const char* kCanceled = "context canceled";

  std::mutex& Mutex() const { return mu_; }
  std::condition_variable& Signal() const { return cv_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace vek::base
