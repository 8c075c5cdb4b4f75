/*
 * Passes bytes between clients and one upstream server on loopback, breaking connections on
 * demand. One thread accepts; each connection let through gets a thread that dials the server and
 * pumps both directions until one side ends, a cut falls due or the relay stops. The settings and
 * the random generator are shared under mu_ and act at two points: refusal right after accept,
 * cutting when server data arrives.
 */
#include "support/faulty_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "support/https_peer.hpp"

namespace vek::testing {

FaultyRelay::FaultyRelay(int upstreamPort) : upstream_(upstreamPort) {
  listen_ = ListenOnLoopback(0, port_);
  acceptor_ = std::thread([this] { accept(); });
}

// The shutdown wakes the blocked accept4. The acceptor is joined before the workers because it
// alone adds to workers_; the relay loops recheck stop_ after each poll of at most 200 ms.
FaultyRelay::~FaultyRelay() {
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  ::close(listen_);
  acceptor_.join();
  for (auto& w : workers_) w.join();
}

void FaultyRelay::RefuseFor(std::chrono::milliseconds window) {
  std::lock_guard lock(mu_);
  refuseUntil_ = std::chrono::steady_clock::now() + window;
}

void FaultyRelay::CutNext(int connections, std::size_t bytes) {
  std::lock_guard lock(mu_);
  cutsLeft_ = connections;
  cutBytes_ = bytes;
}

void FaultyRelay::CutShare(double share, std::size_t within) {
  std::lock_guard lock(mu_);
  share_ = share;
  // At least 1, since the draw uses shareWithin_ - 1 as its upper bound and an unsigned 0 would
  // wrap round.
  shareWithin_ = within > 0 ? within : 1;
}

void FaultyRelay::accept() {
  while (!stop_) {
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (stop_) {
      ::close(client);
      break;
    }
    {
      std::lock_guard lock(mu_);
      if (std::chrono::steady_clock::now() < refuseUntil_) {
        ++refused_;
        ::close(client);
        continue;
      }
    }
    workers_.emplace_back([this, client] { relay(client); });
  }
}

void FaultyRelay::relay(int client) {
  // A connection is marked for cutting when the server next sends on it (kept-alive ones too).
  std::size_t cutAfter = std::numeric_limits<std::size_t>::max();
  bool drawn = false;  // whether this connection's lot under CutShare is drawn
  int server = ConnectToLoopback(upstream_);
  if (server < 0) {
    ::close(client);
    return;
  }
  ++relayed_;
  std::size_t fromServer = 0;
  char buffer[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (!stop_) {
    if (::poll(fds, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        done = true;
        break;
      }
      std::size_t length = static_cast<std::size_t>(n);
      // With 500 bytes already passed, CutNext(1, 1000) sets cutAfter to 1500; a 4096-byte read
      // then forwards 1000 bytes and breaks off.
      if (i == 1 && cutAfter == std::numeric_limits<std::size_t>::max()) {
        std::lock_guard lock(mu_);
        if (cutsLeft_ > 0) {
          --cutsLeft_;
          cutAfter = fromServer + cutBytes_;
        } else if (!drawn && share_ > 0) {
          drawn = true;  // one draw per connection
          // The draw lies in [0, 1), so a share of 1 cuts each connection drawn.
          if (std::uniform_real_distribution<double>(0, 1)(random_) < share_)
            cutAfter = fromServer + std::uniform_int_distribution<std::size_t>(0, shareWithin_ - 1)(random_);
        }
      }
      // Reaching the mark exactly breaks nothing; the cut waits for one byte more.
      if (i == 1 && fromServer + length > cutAfter) {
        // Part of it, then the connection breaks off.
        std::size_t part = cutAfter - fromServer;
        if (part > 0) std::ignore = ::write(client, buffer, part);
        ++cut_;
        done = true;
        break;
      }
      if (i == 1) fromServer += length;
      int to = i == 0 ? server : client;
      for (std::size_t sent = 0; sent < length;) {
        ssize_t w = ::write(to, buffer + sent, length - sent);
        if (w <= 0) {
          done = true;
          break;
        }
        sent += static_cast<std::size_t>(w);
      }
    }
    if (done) break;
  }
  ::close(client);
  ::close(server);
}

}  // namespace vek::testing
