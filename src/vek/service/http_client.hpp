#pragma once
// The one HTTP client of the installer: fixed connection settings, an optional proxy, a total
// time limit per request, no automatic redirects and no connection reuse. A completed
// exchange is a Response whatever its status; only a failure to send or receive is an error.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vek/base/curl.hpp"
#include "vek/base/deadline.hpp"
#include "vek/base/env.hpp"
#include "vek/base/error.hpp"
#include "vek/service/proxy.hpp"

namespace vek::service {

using Headers = std::map<std::string, std::string>;

Headers EmptyHeaders();
Headers GetBasicHeaders();         // Content-Type: application/json
Headers GetHeadersForScheduler();  // Vira-Jobid
// "vira-jobid" -> "Vira-Jobid": upper case after the start and every hyphen, lower elsewhere.
std::string CanonicalHeaderKey(std::string_view name);

struct Response {
  long StatusCode = 0;
  Headers Header;  // canonical names
  std::string Body;
};

// Where a streamed answer's body goes, piece by piece as it arrives; false ends the transfer
// there (the GET's error then says the body was refused).
using BodySink = std::function<bool(std::string_view piece)>;

// How connections are made.
struct Transport {
  std::shared_ptr<const Proxy> ProxyRecord;  // null: straight to the server
  std::string CAFile;                        // SSL_CERT_FILE, beside the system store
  std::string CADir;                         // SSL_CERT_DIR
  std::chrono::seconds ConnectTimeout{30};
  std::chrono::seconds KeepAlive{30};
  std::chrono::seconds TLSHandshakeTimeout{10};
};

Transport NewTransport(std::shared_ptr<const Proxy> proxy, const base::Env& env);

// When a request must end at the latest (the caller's context); none: only the client's limit.
using Deadline = base::Deadline;

// A streamed body (GETStream, SendFrom) that moves no byte this long ends the transfer; without a
// deadline of the caller's, that is its only limit.
inline constexpr std::chrono::seconds kStreamStallLimit{60};

class HTTPClient {
 public:
  using Option = std::function<void(HTTPClient&)>;

  std::chrono::nanoseconds GetTimeout() const { return timeout_; }
  // Now plus the time limit of a request.
  Deadline DeadlineFromNow() const { return std::chrono::steady_clock::now() + timeout_; }
  const Transport& GetTransport() const { return transport_; }

  std::expected<Response, base::Error> GET(Deadline deadline, const std::string& url, const Headers& headers) const;
  std::expected<Response, base::Error> POST(Deadline deadline, const std::string& url, const Headers& headers,
                                            const std::string& body) const;
  // A GET whose body, when the answer is 200, goes to `sink` instead of into the Response (large
  // bodies: a registry's blobs); any other answer's body is kept as GET keeps it. Redirects are
  // followed unless the client was made WithoutRedirect; the given headers (an Authorization
  // among them) never go to another host.
  std::expected<Response, base::Error> GETStream(Deadline deadline, const std::string& url, const Headers& headers,
                                                 const BodySink& sink) const;
  // Any method (a registry's PUT, a HEAD with a login) with the given headers and, when `body` is
  // not null, that body.
  std::expected<Response, base::Error> Send(const char* method, Deadline deadline, const std::string& url,
                                            const Headers& headers, const std::string* body = nullptr) const;
  using BodyReader = base::BodyReader;
  // A PUT or POST whose body of `size` bytes is read from `reader` as it is sent (a blob).
  std::expected<Response, base::Error> SendFrom(const char* method, Deadline deadline, const std::string& url,
                                                const Headers& headers, const BodyReader& reader,
                                                std::uint64_t size) const;
  // Carries none of the given headers; bounded by the client's time limit only.
  std::expected<Response, base::Error> HEAD(const std::string& url, const Headers& headers) const;

 private:
  friend Option WithTransport(Transport t);
  friend Option WithTimeout(std::chrono::nanoseconds timeout);
  friend Option WithoutRedirect();

  // What one exchange sends and where its answer goes.
  struct Exchange {
    const char* Method;
    Deadline When;
    const std::string& URL;
    const Headers& Header;
    const std::string* Body = nullptr;   // a body in memory
    const BodyReader* Reader = nullptr;  // or one read as it is sent, Size bytes
    std::uint64_t Size = 0;
    const BodySink* Sink = nullptr;  // a 200 answer's body goes here
  };
  std::expected<Response, base::Error> send(const Exchange& x) const;

  bool checkRedirect_ = false;
  Transport transport_;
  std::chrono::nanoseconds timeout_{0};  // 0: no limit
};

HTTPClient::Option WithTransport(Transport t);
HTTPClient::Option WithTimeout(std::chrono::nanoseconds timeout);
HTTPClient::Option WithoutRedirect();
HTTPClient NewHTTPClient(std::initializer_list<HTTPClient::Option> options);

// "URL: <url>, ResponseStatus <code>, body: <body>", a token in the query shown as "***".
std::string PrepareHttpLogMessage(const std::string& url, const Response& response);
// The URL with the value of a `token` query parameter replaced by "***".
std::string MaskToken(const std::string& url);
// `url` and `path` joined with one "/" (one leading "/" of the path is dropped).
std::string GetUrl(const std::string& url, const std::string& path);

}  // namespace vek::service
