/*
 * Runs an HTTPS server inside the test process, makes its certificates with the openssl tool, and
 * starts a tinyproxy as a child process. An acceptor thread hands each accepted connection to a
 * worker thread, which does the TLS handshake, reads one request, records it, asks the current
 * handler for the reply and closes. The handler, the recorded requests and the offered protocols
 * are shared between test and worker threads under one mutex. The certificate files must exist
 * before a TLS peer is built from them. The socket helpers at the end serve both the peer and the
 * proxy.
 */
#include "support/https_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>

#include "support/temp_dir.hpp"
#include "vek/base/process.hpp"

namespace vek::testing {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A status not listed still gets a phrase, so the status line stays well formed; clients go by the
// number.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
  }
  return "Status";
}

}  // namespace

// The steps depend on each other: a self-signed CA, then the server's key and signing request,
// then the CA's signature on that request. Ok stays false as soon as one step fails.
TestCA::TestCA(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  CAFile = dir / "ca.crt";
  CertFile = dir / "server.crt";
  KeyFile = dir / "server.key";
  auto caKey = (dir / "ca.key").string(), csr = (dir / "server.csr").string(), ext = (dir / "ext.cnf").string();
  std::string alt = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const auto& name : names) alt += ",DNS:" + name;
  WriteFile(ext, alt + "\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       caKey, "-out", CAFile.string(), "-days", "2", "-subj", "/CN=vek test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       KeyFile.string(), "-out", csr, "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", CAFile.string(), "-CAkey", caKey, "-CAcreateserial", "-out",
       CertFile.string(), "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps)
    if (!base::RunProcess(step, {"", std::chrono::seconds(30), true}).Ok()) return;
  Ok = true;
}

// Header names are compared without regard to case, as HTTP has them.
bool Received::Has(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (lower(k) == lower(name)) return true;
  return false;
}

// The first match wins when a header is repeated. A missing header and an empty one both give "",
// so use Has to tell them apart.
std::string Received::Get(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

HttpsPeer::HttpsPeer(const TestCA& ca, Mode mode, int port, const std::string& address) : mode_(mode) {
  // Until Answer is called, requests get an empty 200.
  handler_ = [](const Received&) { return Reply{}; };
  if (mode_ == Mode::Tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, ca.CertFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, ca.KeyFile.c_str(), SSL_FILETYPE_PEM);
    // Records the application protocols a client offers and picks none (HTTP/1.1 it is).
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen, void* arg) {
          auto* peer = static_cast<HttpsPeer*>(arg);
          std::lock_guard lock(peer->mu_);
          // The offer is a run of length-prefixed names. For 2 "h2" 8 "http/1.1" (12 bytes), i
          // goes 0, 3, 12 and two names are added; the second condition stops at a name that would
          // run past the end.
          for (unsigned int i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i])
            peer->offered_.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    ctx_ = ctx;
  }
  // Listening starts before the thread does, so the port is known and clients can connect once the
  // constructor returns.
  listen_ = ListenOn(address, port, port_);
  acceptor_ = std::thread([this] { serve(); });
}

HttpsPeer::~HttpsPeer() {
  // The order matters: the flag ends the loops, and the acceptor must be joined first because it
  // still adds to workers_. Only then can the workers be joined and the context they use be freed.
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsPeer::Answer(std::function<Reply(const Received&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<Received> HttpsPeer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> HttpsPeer::OfferedProtocols() {
  std::lock_guard lock(mu_);
  return offered_;
}

void HttpsPeer::serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The short timeout lets the loop notice stop_ within about 50 ms even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void HttpsPeer::handle(int fd) {
  // Waits (up to the peer's life) without answering.
  auto hang = [this] {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  if (mode_ == Mode::SilentTcp) {
    hang();
    ::close(fd);
    return;
  }
  // Bounds each read, the handshake's included, to 5 seconds, so that a client that stalls cannot
  // hold up the destructor's join for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) <= 0) {
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  std::string data;
  char buf[4096];
  Received req;
  std::size_t headerEnd = std::string::npos;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (headerEnd != std::string::npos) {
    std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // For "GET /v2/ HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
    // position 4: "/v2/".
    auto sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    req.Method = requestLine.substr(0, sp1);
    req.Target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      // The last header has no line end of its own, since `head` was cut before the blank line; it
      // takes the rest and ends the loop.
      auto next = head.find("\r\n", pos);
      std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.Headers.emplace_back(line.substr(0, colon), value);
      }
      if (next == std::string::npos) break;
      pos = next + 2;
    }
    // Part of the body may have come in with the headers; the loop below reads only what
    // Content-Length says is still due.
    req.Body = data.substr(headerEnd + 4);
    std::size_t length = req.Has("Content-Length") ? std::stoul(req.Get("Content-Length")) : 0;
    while (req.Body.size() < length) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.Body.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
      // The request is recorded before its reply is sent, so a client that has its answer will
      // find it in Requests(). The handler runs under the lock: calls never overlap, and it must
      // not call Answer, Requests or OfferedProtocols on this peer, which would deadlock.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      reply = handler_(req);
    }
    if (reply.Silent) {
      // Holds the connection open until the peer is destroyed, so the client runs into its own
      // timeout.
      hang();
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reason(reply.Status) + "\r\n";
      for (const auto& [k, v] : reply.Headers) out += k + ": " + v + "\r\n";
      // The time of the answer, as every HTTP server sends it (a reply may set its own).
      if (!reply.Headers.contains("Date")) {
        char date[64];
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        out += std::string("Date: ") + date + "\r\n";
      }
      out += "Content-Length: " + std::to_string(req.Method == "HEAD" ? 0 : reply.Body.size()) +
             "\r\nConnection: close\r\n\r\n";
      if (req.Method != "HEAD") out += reply.Body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

// Binding to port 0 makes the kernel choose. The port is released again on return, so another
// process may take it before the caller does.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

int ListenOnLoopback(int port, int& bound) { return ListenOn("127.0.0.1", port, bound); }

// `bound` is read back from the socket, not copied from `port`: it gives the number chosen for
// port 0, and a caller that needs a certain port can compare the two.
int ListenOn(const std::string& address, int port, int& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Allows a port to be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

int ConnectToLoopback(int port) { return ConnectTo("127.0.0.1", port); }

int ConnectTo(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Each try is a real connection, closed at once; a TLS peer drops it at the handshake and records
// no request. With a timeout of 0 or less nothing is tried.
bool WaitForPort(int port, int timeoutMs, const std::string& address) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (int fd = ConnectTo(address, port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TinyProxy::TinyProxy(const std::filesystem::path& dir, const std::string& user, const std::string& password) {
  port_ = FreePort();
  auto conf = dir / "tinyproxy.conf";
  // No ConnectPort line: CONNECT may reach the test peer's port.
  WriteFile(conf, "User nobody\nGroup nogroup\nPort " + std::to_string(port_) +
                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\nLogFile \"" +
                      (dir / "tinyproxy.log").string() + "\"\nBasicAuth " + user + " " + password + "\n");
  ::chmod(dir.c_str(), 0755);
  // It runs as nobody: its log must be there for it to write.
  WriteFile(dir / "tinyproxy.log", "");
  ::chmod((dir / "tinyproxy.log").c_str(), 0666);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A signal mask survives exec. If the test had SIGTERM blocked, the proxy would inherit that,
    // and the destructor would wait for a child that never gets its signal.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Also covers a tinyproxy that is not installed: the child exits with 127, nothing listens, and
  // this gives false after 5 seconds.
  ok_ = WaitForPort(port_, 5000);
}

TinyProxy::~TinyProxy() {
  // Without this check a failed fork (-1) would make kill signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vek::testing
