#include "vek/service/proxy.hpp"

#include <fmt/format.h>

#include <fstream>

#include "vek/base/text.hpp"

namespace vek::service {
namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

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
  return base::Error(fmt::format("parse {}: {}", base::Quote(url), why));
}

}  // namespace

std::expected<Proxy, base::Error> NewProxy(const std::string& proxyURL, const std::string& username,
                                           const std::string& password) {
  Proxy p;
  p.Username = username;
  p.Password = password;
  for (unsigned char c : proxyURL)
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(parseError(proxyURL, "net/url: invalid control character in URL"));
  std::string_view rest = proxyURL;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  auto colon = rest.find(':');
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
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    p.Host = std::string(authority);
    std::string_view hostPart = authority;
    std::string_view port;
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

std::expected<Proxy, base::Error> CheckProxyURL(const std::string& url, const Proxy& proxy) {
  auto refuse = [&](const char* why) {
    return std::unexpected(base::Error(
        fmt::format("proxy URL {} cannot be used: {} (expected the form http://host:port)", base::Quote(url), why)));
  };
  if (proxy.Scheme != "http" && proxy.Scheme != "https") return refuse("the scheme must be http or https");
  if (proxy.Hostname.empty()) return refuse("the host is missing");
  if (!base::IsValidUTF8(proxy.Hostname)) return refuse("the host is not valid UTF-8");
  if (!proxy.Port.empty()) {
    // Digits only (the parser made sure); more than five cannot be a port.
    int port = proxy.Port.size() > 5 ? 0 : std::stoi(proxy.Port);
    if (port < 1 || port > 65535) return refuse("the port must be between 1 and 65535");
  }
  return proxy;
}

std::expected<Proxy, base::Error> ProceedProxyInput(const std::string& proxyInput, const std::string& proxyURL,
                                                    const std::string& proxyUsername, const std::string& proxyPassword,
                                                    terminal::UI& ui, const base::Env& env) {
  if (proxyInput == "env") {
    auto proxy = LoadFromEnv(env);
    if (!proxy) return proxy;
    return CheckProxyURL(env.Get("VEK_PROXY_URL"), *proxy);
  }
  if (proxyInput != "stdin") return std::unexpected(base::Error("ERROR wrong selection for proxy input"));

  std::string url = proxyURL;
  if (url.empty()) {
    url = ui.Input({"Insert proxy URL:", "info", false}).value_or("");
    if (url.empty()) return std::unexpected(base::Error("proxy url is missing, please provide valid proxy URL"));
  }
  std::string username = proxyUsername;
  if (username.empty()) username = ui.Input({"Insert proxy username:", "info", false}).value_or("");
  std::string password = proxyPassword;
  if (!password.empty()) {
    ui.Output(
        "Using flag --proxy-password via the CLI with password is insecure. If your proxy settings contain password, "
        "use "
        "env variables.",
        terminal::WithWarningStyle());
  } else {
    password = ui.Input({"Insert proxy password:", "info", true}).value_or("");
  }
  ui.Output("");
  username = base::TrimSpace(username);
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();

  auto proxy = NewProxy(url, username, password);
  // Checked after the prompts, so the operator has answered them before hearing of the conflict.
  for (const char* name : {"VEK_PROXY_URL", "VEK_PROXY_USERNAME", "VEK_PROXY_PASSWORD"})
    if (env.Lookup(name))
      return std::unexpected(base::NewProxyEnvFound(
          "Proxy env vars",
          "during the processing input from console, remove them manually and try installation again."));
  if (!proxy) return proxy;
  return CheckProxyURL(url, *proxy);
}

namespace {

constexpr std::string_view kHTTPProxy = "HTTP_PROXY=";

bool plainInDropIn(char c) { return isUnreserved(c) || std::string_view(":/@%[]").find(c) != std::string_view::npos; }

std::string assignment(std::string_view name, const std::string& url) {
  std::string value;
  bool plain = true;
  for (char c : url) {
    plain = plain && plainInDropIn(c);
    value += c == '%' ? std::string("%%") : std::string(1, c);
  }
  std::string text = fmt::format("{}={}", name, value);
  if (plain) return "Environment=" + text;
  std::string quoted = "Environment=\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      quoted += {'\\', c};
    else if (byte < 0x20 || byte == 0x7F)
      quoted += fmt::format("\\x{:02x}", byte);
    else
      quoted += c;
  }
  return quoted + "\"";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first word of an Environment= value as systemd takes it: a double-quoted part with its
// C escapes resolved, or the text up to the first blank.
std::string firstWord(std::string_view value) {
  std::string out;
  if (value.empty() || value[0] != '"') return std::string(value.substr(0, value.find_first_of(" \t")));
  for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    char e = value[++i];
    if (e == 'x' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 && hexDigit(value[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
      i += 2;
    } else if (e == 'n')
      out += '\n';
    else if (e == 't')
      out += '\t';
    else
      out += e;
  }
  return out;
}

}  // namespace

std::string ProxyDropIn(const std::string& url) {
  return "[Service]\n" + assignment("HTTP_PROXY", url) + "\n" + assignment("HTTPS_PROXY", url) + "\n";
}

std::string GetHTTPProxy(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  constexpr std::string_view key = "Environment=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view rest = line;
    if (rest.substr(0, key.size()) != key) continue;
    std::string word = firstWord(rest.substr(key.size()));
    if (word.rfind(kHTTPProxy, 0) != 0) continue;
    std::string undoubled;
    for (std::size_t i = kHTTPProxy.size(); i < word.size(); ++i) {
      undoubled += word[i];
      if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
    }
    return undoubled;
  }
  return {};
}

}  // namespace vek::service
