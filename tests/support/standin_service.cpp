// A stand-in for the hosted service, for the demo: answers the exchanges the installer makes
// (probes, latest versions, enrolment, end report, uninstall notice) over HTTPS on loopback,
// and prints one line per request with the token masked. Runs until SIGTERM or SIGINT.
//
//   vek-standin-service DIR PORT [ADDRESS]
//
// ADDRESS: where it listens (127.0.0.1 unless given; a bridge's address serves network
// namespaces). Each enrolment also prints "redeemed sha256:<digest of the token>", so that a
// caller can count the redemptions of each token without the token in the output.
//
// Makes a throw-away CA in DIR (ca.crt) and a server certificate (server.crt, server.key) for
// localhost, 127.0.0.1 and the service's host names, which the caller maps to 127.0.0.1; the
// caller may serve other things (the demo's registry) with the same certificate.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/https_peer.hpp"
#include "support/standin_routes.hpp"
#include "vek/base/sha256.hpp"
#include "vek/service/http_client.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR PORT [ADDRESS]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vek::testing::TestCA ca(
      argv[1], {"api.vek-monitoring.example", "registry.vek-monitoring.example", "scheduler.vek-monitoring.example"});
  if (!ca.Ok) {
    std::fprintf(stderr, "could not make the certificates in %s\n", argv[1]);
    return 1;
  }
  const std::string address = argc == 4 ? argv[3] : "127.0.0.1";
  vek::testing::HttpsPeer peer(ca, vek::testing::HttpsPeer::Mode::Tls, std::atoi(argv[2]), address);

  vek::testing::StandinRoutes routes;
  routes.Enrolment =
      vek::testing::StationRecord{
          .Secret = "demo-station-secret",
          .Token = "demo-station-token",
          .TunnelID = "demo-tunnel-0001",
          .Agents =
              {{"cbot", 1}, {"fpm", 1}, {"jmeter2", 1}, {"jmeter4", 1}, {"webdriver", 0}, {"tls", 1}, {"websocket", 1}}}
          .Enrolment();
  peer.Answer([&](const vek::testing::Received& r) {
    std::cout << "stand-in service: " << r.Method << " " << vek::service::MaskToken(r.Target) << std::endl;
    if (auto at = r.Target.find("token=");
        r.Target.starts_with("/v3/stations/start-install") && at != std::string::npos)
      std::cout << "stand-in service: redeemed sha256:" << vek::base::Sha256Hex(r.Target.substr(at + 6)) << std::endl;
    return routes.Answer(r);
  });
  if (peer.Port() != std::atoi(argv[2])) {
    std::fprintf(stderr, "cannot listen on %s:%s\n", address.c_str(), argv[2]);
    return 1;
  }
  std::cout << "stand-in service: listening on " << address << ":" << peer.Port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
