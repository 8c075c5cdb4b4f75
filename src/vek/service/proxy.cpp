/*
 * Turns a proxy URL with a separately given username and password into a Proxy record, renders the
 * record back to text, and judges whether it can be used. NewProxy does the parsing and
 * LoadFromEnv feeds it from environment variables. CheckProxyURL is a second, stricter step that
 * the caller has to run, because parsing also accepts a URL without a scheme or a host. Errors
 * quote the URL through MaskedURL.
 */
#include "vek/service/proxy.hpp"

#include <fmt/format.h>

#include "vek/base/text.hpp"

namespace vek::service {
namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Escapes byte by byte, so "@" becomes "%40" and "/" becomes "%2F". A colon stays plain only in
// the password: the first colon ends the username, so a username "a:b" must be written "a%3Ab".
std::string escapeUserInfo(std::string_view text, bool password) {
  std::string out;
  for (char c : text) {
    if (isUnreserved(c) || isSubDelim(c) || (password && c == ':'))
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

base::Error parseError(const std::string& url, const std::string& why) {
  return base::Error(fmt::format("parse {}: {}", base::Quote(MaskedURL(url)), why));
}

}  // namespace

std::string MaskedURL(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos)
    start = 0;  // "user:pw@host:port" without a scheme
  else
    start += 2;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // The last "@" separates the host, so in "bob:p@ss@proxy" the whole "p@ss" counts as password.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userInfo = authority.substr(0, at);
  auto colon = userInfo.find(':');
  std::string masked = colon == std::string_view::npos ? "***" : std::string(userInfo.substr(0, colon)) + ":***";
  return std::string(url.substr(0, start)) + masked + std::string(url.substr(start + at));
}

std::expected<Proxy, base::Error> NewProxy(const std::string& proxyURL, const std::string& username,
                                           const std::string& password) {
  Proxy p;
  p.Username = username;
  p.Password = password;
  // The bytes are read as unsigned; as signed values, those of UTF-8 text would be negative and
  // fall below 0x20.
  for (unsigned char c : proxyURL)
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(parseError(proxyURL, "net/url: invalid control character in URL"));
  std::string_view rest = proxyURL;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  auto colon = rest.find(':');
  // "proxy:3128" passes this test and becomes scheme "proxy" with path "3128" and no host;
  // CheckProxyURL then refuses it for its scheme.
  bool hasScheme = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]));
  for (std::size_t i = 0; hasScheme && i < colon; ++i) {
    char c = rest[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') hasScheme = false;
  }
  if (colon == 0) return std::unexpected(parseError(proxyURL, "missing protocol scheme"));
  if (hasScheme) {
    p.Scheme = base::ToLower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else if (auto slash = rest.find('/');
             colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return std::unexpected(parseError(proxyURL, "first path segment in URL cannot contain colon"));
  }
  // Without "//" there is no authority, so Host, Hostname and Port stay empty and the remainder
  // becomes the path.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    p.Host = std::string(authority);
    std::string_view hostPart = authority;
    std::string_view port;
    // Colons inside brackets belong to the address: "[::1]:3128" gives Hostname "::1" and Port
    // "3128", while Host keeps the brackets.
    if (!hostPart.empty() && hostPart[0] == '[') {
      auto close = hostPart.find(']');
      if (close == std::string_view::npos) return std::unexpected(parseError(proxyURL, "missing ']' in host"));
      p.Hostname = std::string(hostPart.substr(1, close - 1));
      std::string_view after = hostPart.substr(close + 1);
      if (!after.empty() && after[0] != ':')
        return std::unexpected(parseError(proxyURL, fmt::format("invalid port {} after host", base::Quote(after))));
      if (!after.empty()) port = after.substr(1);
    } else {
      auto c = hostPart.rfind(':');
      p.Hostname = std::string(hostPart.substr(0, c));
      if (c != std::string_view::npos) port = hostPart.substr(c + 1);
    }
    for (char d : port)
      if (d < '0' || d > '9')
        return std::unexpected(
            parseError(proxyURL, fmt::format("invalid port {} after host", base::Quote(":" + std::string(port)))));
    // Empty for both "proxy" and "proxy:"; the range of the number is left to CheckProxyURL.
    p.Port = std::string(port);
  }
  p.Path = std::string(rest);
  return p;
}

std::string Proxy::GetURLWithoutCredentials() const {
  return (Scheme.empty() ? "" : Scheme + ":") + (Host.empty() && Scheme.empty() ? "" : "//") + Host + Path;
}

std::string Proxy::GetURL() const {
  std::string url = Scheme.empty() ? "" : Scheme + ":";
  url += "//";
  if (!Username.empty() && !Password.empty())
    url += escapeUserInfo(Username, false) + ":" + escapeUserInfo(Password, true) + "@";
  return url + Host + Path;
}

std::string Proxy::LogText() const {
  return fmt::format("{{Scheme:{} Host:{} Hostname:{} Port:{} Path:{} Username:{} Password:***}}", Scheme, Host,
                     Hostname, Port, Path, Username);
}

std::expected<Proxy, base::Error> LoadFromEnv(const base::Env& env) {
  auto url = env.Lookup("VEK_PROXY_URL");
  if (!url)
    return std::unexpected(base::NewProxyEnvNotFound("VEK_PROXY_URL", "can not load non-existing env variable"));
  return NewProxy(*url, env.Get("VEK_PROXY_USERNAME"), env.Get("VEK_PROXY_PASSWORD"));
}

// The checks look at the record alone; `url` is only quoted in the error. The scheme comparison
// relies on NewProxy having stored it in lower case.
std::expected<Proxy, base::Error> CheckProxyURL(const std::string& url, const Proxy& proxy) {
  auto refuse = [&](const char* why) {
    return std::unexpected(base::Error(fmt::format(
        "proxy URL {} cannot be used: {} (expected the form http://host:port)", base::Quote(MaskedURL(url)), why)));
  };
  if (proxy.Scheme != "http" && proxy.Scheme != "https") return refuse("the scheme must be http or https");
  if (proxy.Hostname.empty()) return refuse("the host is missing");
  if (!base::IsValidUTF8(proxy.Hostname)) return refuse("the host is not valid UTF-8");
  if (!proxy.Port.empty()) {
    // Digits only (the parser made sure); more than five cannot be a port.
    int port = proxy.Port.size() > 5 ? 0 : std::stoi(proxy.Port);
    // "999999" was mapped to 0 without a conversion and fails the lower bound; "99999" is
    // converted and fails the upper one.
    if (port < 1 || port > 65535) return refuse("the port must be between 1 and 65535");
  }
  return proxy;
}

}  // namespace vek::service
