#pragma once
// The proxy through which the checkpoint reaches the service: from options or the VEK_PROXY_*
// variables; kept in the cache, used by the HTTP client, handed to the engine and to the
// deployment.

#include <expected>
#include <string>
#include <string_view>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"

namespace vek::service {

struct Proxy {
  std::string Scheme;    // scheme
  std::string Host;      // host: host and port as written
  std::string Hostname;  // hostname: without port and IPv6 brackets
  std::string Port;      // port
  std::string Path;      // path
  std::string Username;  // username, left out when empty
  std::string Password;  // password, left out when empty; a secret
  // Hosts, addresses and CIDRs reached without the proxy (comma-separated, NO_PROXY's form):
  // loopback, the checkpoint's subnet and the operator's own entries.
  std::string NoProxy;

  // scheme://[user:password@]host/path, with the credentials only when both are set.
  std::string GetURL() const;
  // The same without credentials, for connecting and logging.
  std::string GetURLWithoutCredentials() const;
  // The record for the log: every field, the password as "***".
  std::string LogText() const;
};

// `url` with the password of its user information shown as "***" (all of it when it has no
// password part): what every text that quotes a proxy URL shows.
std::string MaskedURL(std::string_view url);

// Parses the URL (RFC 3986); user information inside it is dropped, `username` and
// `password` are stored as given.
std::expected<Proxy, base::Error> NewProxy(const std::string& proxyURL, const std::string& username,
                                           const std::string& password);

// From VEK_PROXY_URL, VEK_PROXY_USERNAME and VEK_PROXY_PASSWORD; a ComandError with reason
// ProxyEnvVarsNotFound when VEK_PROXY_URL is absent.
std::expected<Proxy, base::Error> LoadFromEnv(const base::Env& env);

// A proxy the engine and the installer can use: scheme http or https, a host (valid UTF-8) and
// a port, when given, from 1 to 65535. The error shows the expected form.
std::expected<Proxy, base::Error> CheckProxyURL(const std::string& url, const Proxy& proxy);

}  // namespace vek::service
