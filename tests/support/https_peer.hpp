#pragma once
// Test peers on loopback: an HTTPS (or plain TCP) server that answers as each test tells it
// and records what it received, a throw-away certificate authority for it, and a real
// tinyproxy forward proxy with basic authentication.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vek::testing {

// A CA and a server certificate for localhost, 127.0.0.1 and `names`, made with the openssl tool.
struct TestCA {
  explicit TestCA(const std::filesystem::path& dir, const std::vector<std::string>& names = {});
  std::filesystem::path CAFile, CertFile, KeyFile;
  bool Ok = false;
};

struct Received {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;  // as sent, in order
  std::string Body;
  bool Has(const std::string& name) const;
  std::string Get(const std::string& name) const;
};

struct Reply {
  int Status = 200;
  std::string Body;
  std::map<std::string, std::string> Headers;
  bool Silent = false;  // accept and read the request, never answer
};

class HttpsPeer {
 public:
  enum class Mode { Tls, SilentTcp };  // SilentTcp: accepts, never speaks (no TLS handshake)
  // `port` 0: any free port; `address` an IPv4 address of this machine (loopback unless given).
  HttpsPeer(const TestCA& ca, Mode mode = Mode::Tls, int port = 0, const std::string& address = "127.0.0.1");
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void Answer(std::function<Reply(const Received&)> handler);
  std::vector<Received> Requests();
  // The application protocols (ALPN) clients offered in their TLS handshakes, all together.
  std::vector<std::string> OfferedProtocols();

 private:
  void serve();
  void handle(int fd);

  Mode mode_;
  int listen_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::function<Reply(const Received&)> handler_;
  std::vector<Received> requests_;
  std::vector<std::string> offered_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// tinyproxy on 127.0.0.1 with basic authentication, started for the test's lifetime.
class TinyProxy {
 public:
  TinyProxy(const std::filesystem::path& dir, const std::string& user, const std::string& password);
  ~TinyProxy();
  int Port() const { return port_; }
  bool Ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// A socket listening on 127.0.0.1:port (0: any free port), and the port it got.
int ListenOnLoopback(int port, int& bound);
// The same on another IPv4 address of this machine (a bridge's, for network namespaces).
int ListenOn(const std::string& address, int port, int& bound);
// A socket connected to 127.0.0.1:port (or `address`:port), or -1.
int ConnectToLoopback(int port);
int ConnectTo(const std::string& address, int port);
// True once something accepts connections on `address`:port.
bool WaitForPort(int port, int timeoutMs, const std::string& address = "127.0.0.1");

}  // namespace vek::testing
