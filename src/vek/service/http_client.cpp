#include "vek/service/http_client.hpp"

#include <fmt/format.h>

#include <atomic>

#include "vek/base/curl.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"

namespace vek::service {
namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks of one transfer share.
struct Transfer {
  std::string body;
  Headers headers;
  std::optional<Clock::time_point> tlsStarted;
  std::chrono::seconds tlsLimit{10};
  bool tlsTimedOut = false;
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;  // a streamed GET's: where a 200 answer's body goes
  bool refused = false;            // the sink ended the transfer
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  if (t->sink) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) {
    if ((*t->sink)(std::string_view(data, size * count))) return size * count;
    t->refused = true;
    return 0;
  }
  t->body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  auto colon = line.find(':');
  // A line without a colon, such as the blank one at the end, is skipped. From `content-type:
  // text/html` the map gets `text/html` under `Content-Type`; a repeated name keeps its last
  // value.
  if (colon != std::string_view::npos) {
    std::string value(line.substr(colon + 1));
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    static_cast<Transfer*>(user)->headers[CanonicalHeaderKey(line.substr(0, colon))] = value;
  }
  return size * count;
}

// libcurl has no limit for the TLS handshake alone: the handshake starts when the TLS context
// is made, and the progress callback ends a transfer whose handshake has not finished in time.
CURLcode onSslContext(CURL*, void*, void* user) {
  static_cast<Transfer*>(user)->tlsStarted = Clock::now();
  return CURLE_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Unset for plain HTTP and before the TLS setup, so this limit does not count name lookup or TCP
  // connect time.
  if (!t->tlsStarted) return 0;
  curl_off_t appConnect = 0;
  curl_easy_getinfo(t->handle, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  // The connect time stays 0 until the handshake is done, so a finished one no longer trips this.
  // Returning 1 makes libcurl abort, and tlsTimedOut tells send() why. An idle transfer calls this
  // about once a second, so the abort may come that much late.
  if (appConnect == 0 && Clock::now() - *t->tlsStarted > t->tlsLimit) {
    t->tlsTimedOut = true;
    return 1;
  }
  return 0;
}

// The time the transfer may take: the client's limit, shortened to the deadline; zero is no
// limit. Nothing when the deadline has passed.
std::optional<std::chrono::nanoseconds> timeLimit(Deadline deadline, std::chrono::nanoseconds limit) {
  if (!deadline) return limit;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
  // With 5 s left, a limit of 30 s or of zero gives 5 s, and a limit of 2 s stays 2 s. A passed
  // deadline needs a result of its own, since zero would mean no limit.
  if (left.count() <= 0) return std::nullopt;
  return limit.count() == 0 || left < limit ? left : limit;
}

// HTTP/1.1 over a new connection of its own, certificates checked, the TLS handshake watched.
void setConnection(Transfer& transfer, const Transport& transport, bool followRedirects) {
  CURL* c = transfer.handle;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 only: the service reads header names in their canonical form ("Vira-Jobid"),
  // which HTTP/2 would send in lower case.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // After a 301, 302 or 303 libcurl repeats a POST as a GET, without the body.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.ConnectTimeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(transport.KeepAlive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(transport.KeepAlive.count()));
  curl_easy_setopt(c, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the host asked for; the chain check above does not cover
  // that.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!transport.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, transport.CAFile.c_str());
  if (!transport.CADir.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, transport.CADir.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  // libcurl keeps this address, so the Transfer must stay in place until the transfer has ended;
  // send() holds it as a local.
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // Progress calls are off by default; without this line onProgress would not run and the
  // handshake would have no limit of its own.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

// Through the transport's proxy, if any, with its credentials only when both are set, except
// for the proxy record's NO_PROXY entries. The environment's proxy variables never apply: an
// empty proxy and the record's list say so.
void setProxy(CURL* c, const Transport& transport) {
  std::string proxyURL;
  if (transport.ProxyRecord) proxyURL = transport.ProxyRecord->GetURLWithoutCredentials();
  curl_easy_setopt(c, CURLOPT_PROXY, proxyURL.c_str());
  std::string noProxy = transport.ProxyRecord ? transport.ProxyRecord->NoProxy : "";
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  if (transport.ProxyRecord && !transport.ProxyRecord->Username.empty() && !transport.ProxyRecord->Password.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, transport.ProxyRecord->Username.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, transport.ProxyRecord->Password.c_str());
  }
}

// The request's body, in memory or read as it is sent, with the method it goes with.
void setBody(base::CurlTransfer& request, CURL* c, const std::string_view method, const Headers& headers,
             const std::string* body, const HTTPClient::BodyReader* reader, std::uint64_t size) {
  if (reader) {
    if (method == "PUT") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    } else {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    }
    request.ReadBodyFrom(*reader, size);
  } else if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (method != "GET" && method != "POST" && method != "HEAD")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  if (reader || body != nullptr) {
    if (!headers.contains("Content-Type") && !headers.contains("content-type")) request.AddHeader("Content-Type:");
    request.AddHeader("Expect:");
  }
}

// The request itself: URL, time limit, headers in canonical form, and where the answer goes.
void setRequest(base::CurlTransfer& request, Transfer& transfer, const std::string& url, const char* method,
                const Headers& headers, std::chrono::nanoseconds limit) {
  CURL* c = transfer.handle;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (limit.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
  for (const auto& [name, value] : headers) request.AddHeader(CanonicalHeaderKey(name) + ": " + value);
  if (std::string_view(method) == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
}

}  // namespace

Headers EmptyHeaders() { return {}; }
Headers GetBasicHeaders() { return {{"Content-Type", "application/json"}}; }
Headers GetHeadersForScheduler() { return {{"vira-jobid", "guu:g8jg737q-62d8-5256-81v0-244ejg5dt500"}}; }

// Raises the first letter and each one after a hyphen and lowers the rest: `CONTENT-TYPE` and
// `content-type` both give `Content-Type`. Only ASCII letters change. Answer headers are stored
// under this form, so look them up by it.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Transport NewTransport(std::shared_ptr<const Proxy> proxy, const base::Env& env) {
  Transport t;
  t.ProxyRecord = std::move(proxy);
  t.CAFile = env.Get("SSL_CERT_FILE");
  t.CADir = env.Get("SSL_CERT_DIR");
  if (t.ProxyRecord) base::LogDebug("Creating HTTP client with proxy configuration: {}", t.ProxyRecord->LogText());
  return t;
}

HTTPClient::Option WithTransport(Transport t) {
  return [t = std::move(t)](HTTPClient& c) { c.transport_ = t; };
}
HTTPClient::Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](HTTPClient& c) { c.timeout_ = timeout; };
}
HTTPClient::Option WithoutRedirect() {
  return [](HTTPClient& c) { c.checkRedirect_ = true; };
}

HTTPClient NewHTTPClient(std::initializer_list<HTTPClient::Option> options) {
  HTTPClient client;
  // Applied in the order given, so for the same setting the last option wins.
  for (const auto& option : options) option(client);
  return client;
}

std::expected<Response, base::Error> HTTPClient::GET(Deadline deadline, const std::string& url,
                                                     const Headers& headers) const {
  return send({"GET", deadline, url, headers});
}

std::expected<Response, base::Error> HTTPClient::POST(Deadline deadline, const std::string& url, const Headers& headers,
                                                      const std::string& body) const {
  return send({"POST", deadline, url, headers, &body});
}

std::expected<Response, base::Error> HTTPClient::GETStream(Deadline deadline, const std::string& url,
                                                           const Headers& headers, const BodySink& sink) const {
  return send({"GET", deadline, url, headers, nullptr, nullptr, 0, &sink});
}

std::expected<Response, base::Error> HTTPClient::Send(const char* method, Deadline deadline, const std::string& url,
                                                      const Headers& headers, const std::string* body) const {
  return send({method, deadline, url, headers, body});
}

std::expected<Response, base::Error> HTTPClient::SendFrom(const char* method, Deadline deadline, const std::string& url,
                                                          const Headers& headers, const BodyReader& reader,
                                                          std::uint64_t size) const {
  return send({method, deadline, url, headers, nullptr, &reader, size});
}

std::expected<Response, base::Error> HTTPClient::HEAD(const std::string& url, const Headers&) const {
  const Headers none;
  return send({"HEAD", std::nullopt, url, none});
}

std::expected<Response, base::Error> HTTPClient::send(const Exchange& x) const {
  // A streamed body (a blob) may take longer than any one request: without the caller's deadline
  // it is bounded by its progress instead, a transfer that moves nothing for the stall limit ends.
  const bool streamed = x.Sink != nullptr || x.Reader != nullptr;
  auto limit = streamed && !x.When ? std::optional<std::chrono::nanoseconds>(0) : timeLimit(x.When, timeout_);
  if (!limit) return std::unexpected(base::Error(fmt::format("{} {}: context deadline exceeded", x.Method, x.URL)));
  auto request = base::CurlTransfer::New();
  if (!request) return std::unexpected(request.error());
  Transfer transfer;
  transfer.handle = request->Handle();
  transfer.tlsLimit = transport_.TLSHandshakeTimeout;
  transfer.sink = x.Sink;
  setConnection(transfer, transport_, !checkRedirect_);
  setProxy(transfer.handle, transport_);
  setRequest(*request, transfer, x.URL, x.Method, x.Header, *limit);
  setBody(*request, transfer.handle, x.Method, x.Header, x.Body, x.Reader, x.Size);
  if (streamed) {
    curl_easy_setopt(transfer.handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(transfer.handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStreamStallLimit.count()));
  }

  CURLcode rc = request->Perform();
  if (rc != CURLE_OK) {
    if (request->BodyError()) return std::unexpected(*request->BodyError());
    std::string why = transfer.tlsTimedOut ? "net/http: TLS handshake timeout"
                      : transfer.refused   ? "the body was refused where it was received"
                                           : request->ErrorText(rc);
    return std::unexpected(base::Error(fmt::format("{} {}: {}", x.Method, MaskToken(x.URL), why)));
  }
  Response response;
  response.StatusCode = request->Status();
  response.Header = std::move(transfer.headers);
  response.Body = std::move(transfer.body);
  return response;
}

std::string MaskToken(const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return url;
  std::string out = url.substr(0, q + 1);
  std::string query = url.substr(q + 1);
  std::string fragment;
  // Cut off first, or a token in the last pair would take the fragment with it:
  // `?a=1&token=xyz#top` becomes `?a=1&token=***#top`.
  if (auto hash = query.find('#'); hash != std::string::npos) {
    fragment = query.substr(hash);
    query.resize(hash);
  }
  bool first = true;
  for (std::string_view pair : base::Split(query, '&')) {
    out += first ? "" : "&";
    first = false;
    // The name has to be exactly `token`; `mytoken=1` stays readable.
    out += pair.starts_with("token=") ? std::string_view("token=***") : pair;
  }
  return out + fragment;
}

std::string PrepareHttpLogMessage(const std::string& url, const Response& response) {
  return fmt::format("URL: {}, ResponseStatus {}, body: {}", MaskToken(url), response.StatusCode, response.Body);
}

std::string GetUrl(const std::string& url, const std::string& path) {
  // Drops one leading slash of the path, so `a/b` and `/a/b` give the same URL; a slash at the end
  // of `url` is kept and would double.
  return url + "/" + (path.rfind('/', 0) == 0 ? path.substr(1) : path);
}

}  // namespace vek::service
