// A relay on loopback in front of the sandbox registry that cuts a share of its connections,
// so that scripts/bench can pull through a flaky link. Prints its port, relays until it is
// sent SIGTERM or SIGINT, then prints how many connections it cut of how many.
//
//   vek-bench-relay UPSTREAM_PORT SHARE WITHIN_BYTES

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/faulty_relay.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vek-bench-relay UPSTREAM_PORT SHARE WITHIN_BYTES\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the relay's threads inherit the mask
  vek::testing::FaultyRelay relay(std::atoi(argv[1]));
  relay.CutShare(std::strtod(argv[2], nullptr), std::strtoull(argv[3], nullptr, 10));
  std::cout << relay.Port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  std::cout << "cut " << relay.Cut() << " of " << relay.Relayed() << " connections" << std::endl;
  return 0;
}
