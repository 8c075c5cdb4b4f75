#pragma once
// Why a pull failed, told from the engine's words: whether trying again may help, and the
// message with the remedy that the operator is shown.

#include <chrono>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"

namespace vek::runtime {

enum class PullFault {
  Transient,    // a dropped or refused connection, a time-out, a stall, a 5xx answer
  RateLimited,  // 429 / toomanyrequests
  Credentials,  // 401 / 403: the login was refused
  NotFound,     // no such repository, image or tag
  // "pull access denied ... does not exist or may require 'docker login'": the registry does not
  // tell a missing image from a refused login
  DeniedOrMissing,
  Unreachable,  // the registry's name does not resolve
  TLS,          // the registry's certificate was refused
  Proxy,        // the proxy refused the connection or asked for credentials
  DiskFull,     // no space left on the engine's disk
  Other,
};

struct PullDiagnosis {
  PullFault Fault = PullFault::Other;
  bool Retry = false;  // another attempt may succeed
};

PullDiagnosis Diagnose(std::string_view engineText);

// How many times one image is tried, the first attempt included (as the engine tries a layer).
inline constexpr int kPullAttempts = 5;

// The wait before attempt `next` (2, 3, ...): `base` doubling to at most 8 times it, a quarter
// of it either way at random so that the workers do not come back together; a rate limit
// waits at least 5 times `base`. `random` is in [0, 1).
std::chrono::milliseconds PullBackoff(int next, PullFault fault, double random,
                                      std::chrono::milliseconds base = std::chrono::seconds(2));

// The error the operator is shown for `image`, by its catalogue key, with the engine's words
// where they help.
base::Error PullError(const PullDiagnosis& diagnosis, const std::string& image, const std::string& engineText,
                      int attempts);

}  // namespace vek::runtime
