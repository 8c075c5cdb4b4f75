/*
 * Pins down how a failed pull is judged and how long to wait before the next try. Diagnose turns
 * the error text alone into a fault and a retry decision, and PullBackoff turns the number of the
 * coming attempt, the fault and a spread value into a pause. The fault thus links the two: a rate
 * limit waits longer than a transient failure before the same attempt.
 */
#include "vek/runtime/pull_failure.hpp"

#include <gtest/gtest.h>

namespace vek::runtime {
namespace {

// The engine's own words for each cause, as its pulls report them.
TEST(PullFailure, TellsTheCausesApartFromTheEnginesWords) {
  struct Case {
    const char* text;
    PullFault fault;
    // Retry is a separate answer because the fault does not settle it. A proxy that refuses the
    // connection is worth another try, while one that asks for authentication is not, yet both are
    // PullFault::Proxy. The refused proxy also contains "connection refused", the words of the
    // first transient row, so the proxy has to be recognised ahead of that match.
    bool retry;
  } cases[] = {
      {"Get \"https://registry.example/v2/\": dial tcp 10.0.0.5:443: connect: connection refused", PullFault::Transient,
       true},
      {"read tcp 10.0.0.2:51234->10.0.0.5:443: read: connection reset by peer", PullFault::Transient, true},
      {"unexpected EOF", PullFault::Transient, true},
      {"Get \"https://registry.example/v2/\": net/http: TLS handshake timeout", PullFault::Transient, true},
      {"Get \"https://registry.example/v2/\": context deadline exceeded (Client.Timeout exceeded while awaiting "
       "headers)",
       PullFault::Transient, true},
      {"received unexpected HTTP status: 502 Bad Gateway", PullFault::Transient, true},
      {"the Docker engine at unix:///var/run/docker.sock sent nothing for 300 s on POST /images/create",
       PullFault::Transient, true},
      {"error parsing HTTP 400 response body: invalid character 'C' looking for beginning of value: \"Client sent an "
       "HTTP request to an HTTPS server.\\n\"",
       PullFault::Transient, true},
      {"toomanyrequests: You have reached your pull rate limit.", PullFault::RateLimited, true},
      // A connection the registry dropped between two requests, in the engine's HTTP client's words.
      {"Get \"http://localhost:40221/v2/\": http: server closed idle connection", PullFault::Transient, true},
      {"Head \"https://registry.example/v2/vek/cbot/manifests/1\": unauthorized: authentication required",
       PullFault::Credentials, false},
      {"Error response from daemon: pull access denied for vek/cbot, repository does not exist or may require "
       "'docker login'",
       PullFault::DeniedOrMissing, false},
      {"manifest for registry.example/vek/cbot:9 not found: manifest unknown: manifest unknown", PullFault::NotFound,
       false},
      {"Get \"https://registry.example/v2/\": dial tcp: lookup registry.example on 127.0.0.53:53: no such host",
       PullFault::Unreachable, false},
      {"Get \"https://registry.example/v2/\": x509: certificate signed by unknown authority", PullFault::TLS, false},
      {"Get \"https://registry.example/v2/\": proxyconnect tcp: dial tcp 127.0.0.1:3128: connect: connection refused",
       PullFault::Proxy, true},
      {"Get \"https://registry.example/v2/\": Proxy Authentication Required", PullFault::Proxy, false},
      {"failed to register layer: write /usr/lib/x: no space left on device", PullFault::DiskFull, false},
      {"something else entirely", PullFault::Other, false},
  };
  for (const auto& c : cases) {
    PullDiagnosis d = Diagnose(c.text);
    EXPECT_EQ(d.Fault, c.fault) << c.text;
    EXPECT_EQ(d.Retry, c.retry) << c.text;
  }
}

// About 2, 4, 8, 16, 16 s: together enough to outlast a registry that is gone for twenty seconds.
TEST(PullFailure, PausesGrowAndKeepToTheirBounds) {
  using std::chrono::milliseconds;
  // The first argument is the attempt about to start, so 2 asks for the pause after the first
  // failure. A spread of 0.5 gives the middle value.
  EXPECT_EQ(PullBackoff(2, PullFault::Transient, 0.5), milliseconds(2000));
  EXPECT_EQ(PullBackoff(3, PullFault::Transient, 0.5), milliseconds(4000));
  EXPECT_EQ(PullBackoff(5, PullFault::Transient, 0.5), milliseconds(16000));
  // Doubling stops at 16 s: attempt 5 has reached it and attempt 9 waits no longer.
  EXPECT_EQ(PullBackoff(9, PullFault::Transient, 0.5), milliseconds(16000));
  // The spread moves the 2000 ms pause by a quarter either way, from 1500 at 0.0 to 2500 at 1.0.
  EXPECT_EQ(PullBackoff(2, PullFault::Transient, 0.0), milliseconds(1500));
  EXPECT_EQ(PullBackoff(2, PullFault::Transient, 1.0), milliseconds(2500));
  EXPECT_EQ(PullBackoff(2, PullFault::RateLimited, 0.5), milliseconds(10000));
  milliseconds least{0};
  // Counting starts at 2 since nothing is waited for before the first attempt. A spread of 0.0
  // takes the short end, so the sum is the worst case. If the five pauses above all shrink by a
  // quarter, they give 1.5 + 3 + 6 + 12 + 12 = 34.5 s. Lowering kPullAttempts or the pauses must
  // keep this at 20 s or more.
  for (int next = 2; next <= kPullAttempts; ++next) least += PullBackoff(next, PullFault::Transient, 0.0);
  EXPECT_GE(least, milliseconds(20000));
}

}  // namespace
}  // namespace vek::runtime
