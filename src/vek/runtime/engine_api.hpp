#pragma once
// The Docker Engine API over HTTP/1.1: the local unix socket or TCP (with TLS when asked),
// configured from DOCKER_HOST, DOCKER_API_VERSION (default 1.41, never negotiated),
// DOCKER_CERT_PATH and DOCKER_TLS_VERIFY. Safe for concurrent use: every call has its own
// connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vek/base/curl.hpp"
#include "vek/base/deadline.hpp"
#include "vek/base/env.hpp"
#include "vek/base/error.hpp"

namespace vek::runtime {

inline constexpr const char* kDefaultAPIVersion = "1.41";
inline constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";

// Parameters in order; a key may come more than once (names=a&names=b).
using Query = std::multimap<std::string, std::string>;
using Deadline = base::Deadline;

struct EngineResponse {
  long Status = 0;
  std::string Body;
  bool Ok() const { return Status >= 200 && Status < 300; }
};

class EngineAPI {
 public:
  // Fails on a DOCKER_HOST it cannot use.
  static std::expected<std::shared_ptr<EngineAPI>, base::Error> FromEnv(const base::Env& env);

  const std::string& ClientVersion() const { return version_; }
  const std::string& Host() const { return host_; }

  // One request under /v<version> (or at the root when `versioned` is false).
  std::expected<EngineResponse, base::Error> Do(const std::string& method, const std::string& path,
                                                const Query& query = {},
                                                const std::optional<std::string>& jsonBody = std::nullopt,
                                                const std::map<std::string, std::string>& headers = {},
                                                Deadline deadline = std::nullopt, bool versioned = true) const;
  // A request whose answer is handed over piece by piece as it arrives; `onData` returns
  // false to stop. A non-2xx answer is read whole and returned as the response instead. No
  // time limit on the whole, but one on silence: nothing arriving for `stall` ends it.
  std::expected<EngineResponse, base::Error> Stream(const std::string& method, const std::string& path,
                                                    const Query& query,
                                                    const std::map<std::string, std::string>& headers,
                                                    const std::function<bool(std::string_view)>& onData,
                                                    std::chrono::seconds stall = kStallLimit) const;

  using BodyReader = base::BodyReader;
  // A request whose body is made as it is sent, `size` bytes and never more (the reader's error
  // stops it short), its answer handed over as Stream does. The same limit on silence, both ways.
  std::expected<EngineResponse, base::Error> Upload(const std::string& method, const std::string& path,
                                                    const Query& query,
                                                    const std::map<std::string, std::string>& headers,
                                                    const BodyReader& reader, std::uint64_t size,
                                                    const std::function<bool(std::string_view)>& onData,
                                                    std::chrono::seconds stall = kStallLimit) const;

  // The limit of a call that has no deadline of its own (the engine may hang, not only refuse).
  static constexpr std::chrono::seconds kCallLimit{120};
  static constexpr std::chrono::seconds kStallLimit{300};
  void SetCallLimit(std::chrono::milliseconds limit) { callLimit_ = limit; }
  // Limits for a run that must end in time whatever the engine does (status under a unit's
  // time limit): each call without a deadline of its own at most `each`, and none of them past
  // `inAll` from now.
  void SetLimits(std::chrono::milliseconds each, std::chrono::milliseconds inAll) {
    callLimit_ = each;
    allEnd_ = std::chrono::steady_clock::now() + inAll;
  }

 private:
  std::string url(const std::string& path, const Query& query, bool versioned) const;
  // The settings every request shares: target, socket or TLS files, no proxy, method.
  void connect(void* handle, const std::string& target, const std::string& method) const;
  // Stream and Upload: a body from `reader` (`size` bytes) when there is one.
  std::expected<EngineResponse, base::Error> streamed(const std::string& method, const std::string& path,
                                                      const Query& query,
                                                      const std::map<std::string, std::string>& headers,
                                                      const std::function<bool(std::string_view)>& onData,
                                                      std::chrono::seconds stall, const BodyReader* reader,
                                                      std::uint64_t size) const;
  // "Cannot connect to the Docker daemon at HOST: ..." with libcurl's words.
  base::Error connectError(CURLcode rc, const base::CurlTransfer& transfer) const;

  std::string host_;        // as configured
  std::string socketPath_;  // for unix://
  std::string base_;        // http(s)://host:port or http://localhost
  std::string version_;
  std::string caFile_, certFile_, keyFile_;
  bool tls_ = false;
  bool verify_ = false;  // the server's certificate checked against caFile_
  std::chrono::milliseconds callLimit_ = kCallLimit;
  std::optional<std::chrono::steady_clock::time_point> allEnd_;
};

// The text of a failed engine call: the engine's {"message": ...}, else the status and body.
base::Error EngineError(const EngineResponse& response);

}  // namespace vek::runtime
