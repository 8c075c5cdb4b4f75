/*
 * Speaks HTTP to the Docker engine through curl, over a Unix socket or TCP. FromEnv settles the
 * address, API version and TLS files once; each call then takes a new transfer, builds its target
 * with url() and applies the shared settings with connect(). Do buffers the whole answer under a
 * total time limit, while Stream and Upload share streamed(), which passes data on as it arrives
 * and limits only silence. An HTTP error status is still a response here, and callers turn it into
 * an error with EngineError.
 */
#include "vek/runtime/engine_api.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vek/base/curl.hpp"
#include "vek/base/text.hpp"

namespace vek::runtime {
namespace {

// State of one transfer, handed to onBody through curl's user pointer. A null onData means the
// whole body is buffered; status 0 means it has not been read yet.
struct Sink {
  const std::function<bool(std::string_view)>* onData = nullptr;
  std::string body;
  long status = 0;
  CURL* handle = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // The headers are complete when the first body bytes arrive, so the status is known here and
  // decides where the data goes.
  if (sink->status == 0) curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->status);
  // Only a 2xx body is streamed. An error answer is collected in `body` even on a stream, so that
  // the caller can still read the engine's message and the reader is not handed it as data.
  if (sink->onData && sink->status >= 200 && sink->status < 300) {
    if (!(*sink->onData)(std::string_view(data, n))) return 0;  // ends the transfer
    return n;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::expected<std::shared_ptr<EngineAPI>, base::Error> EngineAPI::FromEnv(const base::Env& env) {
  auto api = std::make_shared<EngineAPI>();
  api->host_ = env.Get("DOCKER_HOST");
  if (api->host_.empty()) api->host_ = kDefaultHost;
  api->version_ = env.Get("DOCKER_API_VERSION");
  if (api->version_.empty()) api->version_ = kDefaultAPIVersion;
  // As the standard client: DOCKER_TLS_VERIFY asks for TLS with the server checked against
  // ca.pem; DOCKER_CERT_PATH alone asks for TLS (with the client certificate) unchecked.
  api->verify_ = !env.Get("DOCKER_TLS_VERIFY").empty();
  std::string certPath = env.Get("DOCKER_CERT_PATH");
  api->tls_ = api->verify_ || !certPath.empty();
  // The default folder applies only when TLS is asked for without a path, which here means
  // DOCKER_TLS_VERIFY alone is set.
  if (certPath.empty() && api->tls_) certPath = env.Get("HOME") + "/.docker";
  if (!certPath.empty()) {
    api->caFile_ = certPath + "/ca.pem";
    api->certFile_ = certPath + "/cert.pem";
    api->keyFile_ = certPath + "/key.pem";
  }
  const std::string& host = api->host_;
  if (host.rfind("unix://", 0) == 0) {
    api->socketPath_ = host.substr(7);
    if (api->socketPath_.empty() || api->socketPath_[0] != '/')
      return std::unexpected(base::Error(fmt::format("unable to parse docker host `{}`", host)));
    // The connection goes to the socket, so this host name only fills the URL and the Host header.
    // TLS is switched off even if the environment asked for it.
    api->base_ = "http://localhost";
    api->tls_ = false;
  } else if (host.rfind("tcp://", 0) == 0) {
    std::string address = host.substr(6);
    while (!address.empty() && address.back() == '/') address.pop_back();
    // The last colon starts the port, which lets a bracketed IPv6 host through: "[::1]:2375" gives
    // port 2375, while "[::1]" alone fails because "1]" is not all digits.
    auto colon = address.rfind(':');
    bool validPort = colon != std::string::npos && colon + 1 < address.size() &&
                     address.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    if (address.empty() || address.find('/') != std::string::npos || !validPort)
      return std::unexpected(base::Error(fmt::format("unable to parse docker host `{}`", host)));
    api->base_ = (api->tls_ ? "https://" : "http://") + address;
  } else {
    return std::unexpected(base::Error(fmt::format("unable to parse docker host `{}`", host)));
  }
  return api;
}

// Only the query is escaped; `path` goes in as given, so a caller must escape what it puts there.
// The first pair is joined with "?" and later ones with "&", as in
// "/containers/json?all=1&filters=...".
std::string EngineAPI::url(const std::string& path, const Query& query, bool versioned) const {
  std::string u = base_ + (versioned ? "/v" + version_ : "") + path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    u += sep + base::QueryEscape(k) + "=" + base::QueryEscape(v);
    sep = '&';
  }
  return u;
}

// Settings common to buffered and streamed calls. curl copies these strings, so `target` and
// `method` need not outlive this function.
void EngineAPI::connect(void* handle, const std::string& target, const std::string& method) const {
  CURL* c = static_cast<CURL*>(handle);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The engine is never reached through a proxy of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Replaces a no_proxy list from the environment, as the empty proxy above replaces the proxy
  // variables.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (!socketPath_.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
  // The engine speaks HTTP/1.1; its streams are read line by line.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (tls_) {
    if (verify_) {
      curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!certFile_.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, certFile_.c_str());
    if (!keyFile_.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, keyFile_.c_str());
  }
  // Changes only the word on the request line. How curl treats bodies still follows its other
  // options, which is why callers set up HEAD and POST themselves.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
}

base::Error EngineAPI::connectError(CURLcode rc, const base::CurlTransfer& transfer) const {
  return base::Error(fmt::format("Cannot connect to the Docker daemon at {}: {}", host_, transfer.ErrorText(rc)));
}

std::expected<EngineResponse, base::Error> EngineAPI::Do(const std::string& method, const std::string& path,
                                                         const Query& query, const std::optional<std::string>& jsonBody,
                                                         const std::map<std::string, std::string>& headers,
                                                         Deadline deadline, bool versioned) const {
  auto transfer = base::CurlTransfer::New();
  if (!transfer) return std::unexpected(transfer.error());
  CURL* c = transfer->Handle();
  Sink sink;
  sink.handle = c;
  std::string target = url(path, query, versioned);
  connect(c, target, method);
  // Without this curl would treat HEAD like a GET and wait for the body its Content-Length
  // announces.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  for (const auto& [k, v] : headers) transfer->AddHeader(k + ": " + v);
  if (jsonBody) {
    transfer->AddHeader("Content-Type: application/json");
    // curl keeps this pointer and does not copy the text, so `jsonBody` must stay unchanged until
    // Perform returns. The explicit size lets the text hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, jsonBody->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(jsonBody->size()));
  } else if (method == "POST") {
    // A POST without a body still needs to say so; this sends Content-Length: 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  // An empty value removes the header, so curl does not hold a large body back waiting for "100
  // Continue".
  transfer->AddHeader("Expect:");
  // A given deadline replaces callLimit_, even when it is longer. Without one, allEnd_ can only
  // shorten the limit: with callLimit_ at 30 s and 12 s left in the run, the call gets 12 s.
  auto left = callLimit_;
  if (deadline) {
    left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Must be caught here because curl takes a timeout of 0 as no limit. The cast drops fractions,
    // so 0.4 ms left also counts as passed.
    if (left.count() <= 0) return std::unexpected(base::Error("context deadline exceeded"));
  } else if (allEnd_) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(*allEnd_ - std::chrono::steady_clock::now());
    if (rest.count() <= 0)
      return std::unexpected(base::Error(
          fmt::format("the Docker engine at {} did not answer {} {} in the time this run has", host_, method, path)));
    left = std::min(left, rest);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = transfer->Perform();
  // Only a call without its own deadline gets this wording; a timeout under a deadline falls
  // through to connectError.
  if (rc == CURLE_OPERATION_TIMEDOUT && !deadline)
    return std::unexpected(base::Error(
        fmt::format("the Docker engine at {} did not answer {} {} within {} ms", host_, method, path, left.count())));
  if (rc != CURLE_OK) return std::unexpected(connectError(rc, *transfer));
  return EngineResponse{transfer->Status(), std::move(sink.body)};
}

std::expected<EngineResponse, base::Error> EngineAPI::Stream(const std::string& method, const std::string& path,
                                                             const Query& query,
                                                             const std::map<std::string, std::string>& headers,
                                                             const std::function<bool(std::string_view)>& onData,
                                                             std::chrono::seconds stall) const {
  // No total limit applies, neither callLimit_ nor allEnd_: a stream may run as long as data keeps
  // coming within `stall`.
  return streamed(method, path, query, headers, onData, stall, nullptr, 0);
}

std::expected<EngineResponse, base::Error> EngineAPI::Upload(const std::string& method, const std::string& path,
                                                             const Query& query,
                                                             const std::map<std::string, std::string>& headers,
                                                             const BodyReader& reader, std::uint64_t size,
                                                             const std::function<bool(std::string_view)>& onData,
                                                             std::chrono::seconds stall) const {
  // The call blocks until the transfer ends, so passing the reader's address is enough.
  return streamed(method, path, query, headers, onData, stall, &reader, size);
}

std::expected<EngineResponse, base::Error> EngineAPI::streamed(const std::string& method, const std::string& path,
                                                               const Query& query,
                                                               const std::map<std::string, std::string>& headers,
                                                               const std::function<bool(std::string_view)>& onData,
                                                               std::chrono::seconds stall, const BodyReader* reader,
                                                               std::uint64_t size) const {
  auto transfer = base::CurlTransfer::New();
  if (!transfer) return std::unexpected(transfer.error());
  CURL* c = transfer->Handle();
  Sink sink;
  sink.handle = c;
  sink.onData = &onData;
  std::string target = url(path, query, true);
  connect(c, target, method);
  // The body, `size` bytes and no more, as the reader makes it.
  if (reader) {
    // Makes curl send a body from the reader; the method on the wire stays the one connect() set,
    // so a PUT remains a PUT.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    transfer->ReadBodyFrom(*reader, size);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  for (const auto& [k, v] : headers) transfer->AddHeader(k + ": " + v);
  transfer->AddHeader("Expect:");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Less than a byte a second for the whole limit: nothing came (or went).
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A `stall` of 0 turns this check off in curl, and the stream could then wait forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  CURLcode rc = transfer->Perform();
  EngineResponse response{transfer->Status(), std::move(sink.body)};
  // The order of these checks matters. A failed body reader also makes curl report an error, so
  // its own reason is returned first.
  if (transfer->BodyError()) return std::unexpected(*transfer->BodyError());
  // onBody returning 0 reaches us as a write error. With a 2xx status that is the caller ending
  // the stream on purpose, and it counts as success.
  if (rc == CURLE_WRITE_ERROR && response.Ok()) return response;  // the reader stopped
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(base::Error(
        fmt::format("the Docker engine at {} sent nothing for {} s on {} {}", host_, stall.count(), method, path)));
  if (rc != CURLE_OK) return std::unexpected(connectError(rc, *transfer));
  return response;
}

// Prefers the "message" text of the engine's JSON error. Any other body, an empty one included, is
// shown raw with its status, and a body that is not JSON does not throw.
base::Error EngineError(const EngineResponse& response) {
  auto j = nlohmann::json::parse(response.Body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string())
    return base::Error(j["message"].get<std::string>());
  return base::Error(fmt::format("engine answered {}: {}", response.Status, response.Body));
}

}  // namespace vek::runtime
