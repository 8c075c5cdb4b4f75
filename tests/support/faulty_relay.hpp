#pragma once
// A TCP relay on loopback in front of a real server (the test registry) that can fail as a
// flaky network does: refuse every connection for a while (accepted and closed at once), or
// cut the next connections after a number of bytes from the server (a layer broken off).

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace vek::testing {

class FaultyRelay {
 public:
  explicit FaultyRelay(int upstreamPort);
  ~FaultyRelay();
  FaultyRelay(const FaultyRelay&) = delete;
  FaultyRelay& operator=(const FaultyRelay&) = delete;

  int Port() const { return port_; }
  // Every connection from now until `window` has passed is closed as soon as it is accepted.
  void RefuseFor(std::chrono::milliseconds window);
  // The next `connections` connections the server sends on (new or kept alive) are cut once
  // `bytes` more have come from the server.
  void CutNext(int connections, std::size_t bytes);
  // From now on each connection, when the server first sends on it, is cut with the
  // probability `share` after a random number of bytes below `within` (a flaky link).
  void CutShare(double share, std::size_t within);
  int Refused() const { return refused_; }
  int Cut() const { return cut_; }
  int Relayed() const { return relayed_; }

 private:
  void accept();
  void relay(int client);

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point refuseUntil_{};
  int cutsLeft_ = 0;
  std::size_t cutBytes_ = 0;
  double share_ = 0;
  std::size_t shareWithin_ = 1;
  std::mt19937_64 random_{std::random_device{}()};
  std::atomic<int> refused_{0}, cut_{0}, relayed_{0};
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vek::testing
