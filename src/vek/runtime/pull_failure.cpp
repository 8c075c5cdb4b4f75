/*
 * Turns the text of a failed image pull into a fault, a waiting time and an error for the user.
 * Diagnosis searches the text for known phrases, group by group, and also says whether the fault
 * may pass by itself. That fault then lengthens the wait after a rate limit and selects the
 * message. Nothing is kept between calls; the attempt number and the random value come from the
 * caller.
 */
#include "vek/runtime/pull_failure.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vek::runtime {
namespace {

// Only the text is lowered, not the needle, so a needle with a capital letter would never match.
bool has(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

template <std::size_t N>
bool hasAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return has(text, n); });
}

// Needles in lower case; the first group that matches decides.
constexpr std::array<std::string_view, 1> kDisk{"no space left on device"};
constexpr std::array<std::string_view, 2> kProxyAuth{"proxy authentication required", "status: 407"};
constexpr std::array<std::string_view, 1> kProxy{"proxyconnect"};
// "authentication required" is also part of the proxy's phrase "proxy authentication required", so
// the proxy group has to be tested before this one.
constexpr std::array<std::string_view, 6> kCredentials{"unauthorized",       "authentication required",
                                                       "pull access denied", "access to the resource is denied",
                                                       "403 forbidden",      "incorrect username"};
// The engine's words for a registry that answered "denied" to an anonymous or refused pull of a
// repository that may as well not exist.
constexpr std::array<std::string_view, 2> kDeniedOrMissing{"repository does not exist or may require",
                                                           "does not exist or may require 'docker login'"};
constexpr std::array<std::string_view, 3> kRate{"toomanyrequests", "too many requests", "status: 429"};
// A handshake that timed out is a network fault, not a refused certificate.
constexpr std::array<std::string_view, 3> kSlowTLS{"tls handshake timeout", "handshake timeout", "tls: handshake"};
// "tls: " is broad and also matches "tls: handshake", so the handshake group must come first.
constexpr std::array<std::string_view, 4> kTLS{"x509:", "certificate", "tls: ", "first record does not look"};
// "repository does not exist" also begins the longer denied-or-missing phrase; testing this group
// earlier would report a plain missing image.
constexpr std::array<std::string_view, 5> kNotFound{"manifest unknown", "not found", "name unknown",
                                                    "repository does not exist", "no such image"};
constexpr std::array<std::string_view, 4> kDNS{"no such host", "server misbehaving", "name resolution",
                                               "could not resolve"};
// The last one: an engine that may speak plain HTTP to a registry (a loopback or "insecure"
// one) tries that when its HTTPS connection broke, and an HTTPS registry refuses it; the
// cause is the broken connection.
constexpr std::array<std::string_view, 22> kTransient{"connection refused",
                                                      "connection reset",
                                                      "closed idle connection",
                                                      "broken pipe",
                                                      "eof",
                                                      "i/o timeout",
                                                      "timeout",
                                                      "timed out",
                                                      "deadline exceeded",
                                                      "network is unreachable",
                                                      "no route to host",
                                                      "sent nothing for",
                                                      "500 internal server error",
                                                      "502 bad gateway",
                                                      "503 service unavailable",
                                                      "504 gateway time",
                                                      "status: 500",
                                                      "status: 502",
                                                      "status: 503",
                                                      "status: 504",
                                                      "temporarily unavailable",
                                                      "client sent an http request to an https server"};

}  // namespace

// The groups overlap, so their order is part of the result and a new phrase must be checked
// against the groups before it. Narrow causes come first and the broad network phrases last. For
// example, "pull access denied for app, repository does not exist or may require 'docker login'"
// matches three groups, and the denied-or-missing one wins because it is tested before credentials
// and not found.
PullDiagnosis Diagnose(std::string_view text) {
  if (hasAny(text, kDisk)) return {PullFault::DiskFull, false};
  if (hasAny(text, kProxyAuth)) return {PullFault::Proxy, false};
  // A proxy that is not there or dropped the connection may be back in a moment.
  if (hasAny(text, kProxy)) return {PullFault::Proxy, hasAny(text, kTransient)};
  if (hasAny(text, kRate)) return {PullFault::RateLimited, true};
  if (hasAny(text, kDeniedOrMissing)) return {PullFault::DeniedOrMissing, false};
  if (hasAny(text, kCredentials)) return {PullFault::Credentials, false};
  if (hasAny(text, kSlowTLS)) return {PullFault::Transient, true};
  if (hasAny(text, kTLS)) return {PullFault::TLS, false};
  if (hasAny(text, kNotFound)) return {PullFault::NotFound, false};
  // A failed name lookup is not marked as passing, though a lookup that only reports "i/o timeout"
  // matches none of these phrases and falls to the transient group.
  if (hasAny(text, kDNS)) return {PullFault::Unreachable, false};
  if (hasAny(text, kTransient)) return {PullFault::Transient, true};
  return {PullFault::Other, false};
}

// `next` is the number of the coming attempt: 2 waits one base, 3 two, 4 four, and 5 or later
// eight. The clamp also keeps the shift in range for smaller or larger numbers.
std::chrono::milliseconds PullBackoff(int next, PullFault fault, double random, std::chrono::milliseconds base) {
  std::chrono::milliseconds wait = base * (1 << std::clamp(next - 2, 0, 3));
  // A floor, not an addition: at attempt 2 the wait rises from one base to five, but at attempt 5
  // it stays at eight.
  if (fault == PullFault::RateLimited) wait = std::max(wait, base * 5);
  // Spreads the waits between 75% and 125%, so that several pulls do not retry together. It
  // applies after the floor: with a base of 2000 ms, a rate-limited second attempt waits 10000 ms
  // times the factor, from 7500 to 12500 ms.
  double factor = 0.75 + 0.5 * std::clamp(random, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(wait.count()) * factor));
}

// The full engine text is in `name` for every fault. The message key selects the words for the
// user, and the arguments after it differ by key in number and order, so a key and its arguments
// must be changed together.
base::Error PullError(const PullDiagnosis& d, const std::string& image, const std::string& text, int attempts) {
  const std::string name = "pulling " + image + " failed: " + text;
  switch (d.Fault) {
    case PullFault::Credentials: return base::NewInstallerError(name, "pullCredentials", image);
    case PullFault::NotFound: return base::NewInstallerError(name, "pullNotFound", image);
    case PullFault::DeniedOrMissing: return base::NewInstallerError(name, "pullDeniedOrMissing", image);
    case PullFault::Unreachable: return base::NewInstallerError(name, "pullUnreachable", image, text);
    case PullFault::TLS: return base::NewInstallerError(name, "pullTLS", image, text);
    case PullFault::Proxy: return base::NewInstallerError(name, "pullProxy", image, text);
    case PullFault::RateLimited: return base::NewInstallerError(name, "pullRateLimited", image, attempts);
    case PullFault::DiskFull: return base::NewInstallerError(name, "pullDiskFull", image);
    case PullFault::Transient: return base::NewInstallerError(name, "pullGaveUp", image, attempts, text);
    // Leaves the switch for the general message below, which carries the engine's text because no
    // cause was recognised.
    case PullFault::Other: break;
  }
  return base::NewInstallerError(name, "pullFailed", image, text);
}

}  // namespace vek::runtime
