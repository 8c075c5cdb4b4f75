#include "vek/service/registry_login.hpp"

#include <fmt/format.h>

#include <cctype>

#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"

namespace vek::service {
namespace {

std::string basicAuth(const std::string& username, const std::string& password) {
  std::string encoded = base::Base64URL(username + ":" + password);
  for (char& c : encoded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return "Basic " + encoded;
}

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Percent-encodes a query value.
std::string queryValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

Challenge ParseChallenge(const std::string& header) {
  Challenge c;
  std::size_t i = 0;
  while (i < header.size() && header[i] == ' ') ++i;
  std::size_t space = header.find(' ', i);
  c.Scheme = header.substr(i, space == std::string::npos ? std::string::npos : space - i);
  if (space == std::string::npos) return c;
  i = space + 1;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    std::size_t eq = header.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = header.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      ++i;
    } else {
      std::size_t end = header.find(',', i);
      value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? header.size() : end;
    }
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.Params[key] = value;
  }
  return c;
}

std::expected<Login, base::Error> CheckRegistryLogin(const HTTPClient& client, Deadline deadline,
                                                     const std::string& registryURL, const std::string& username,
                                                     const std::string& password) {
  const std::string authorization = basicAuth(username, password);
  std::string url = withoutTrailingSlash(registryURL) + "/v2/";
  auto answer = client.GET(deadline, url, {{"Authorization", authorization}});
  if (!answer) return std::unexpected(answer.error());
  base::LogDebug("Registry login check: GET {} answered {}", url, answer->StatusCode);
  if (answer->StatusCode == 200) return Login::Accepted;
  if (answer->StatusCode != 401) return Login::Inconclusive;
  auto header = answer->Header.find("Www-Authenticate");
  if (header == answer->Header.end()) return Login::Refused;
  Challenge challenge = ParseChallenge(header->second);
  std::string scheme = challenge.Scheme;
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "basic") return Login::Refused;  // the login itself was refused
  if (scheme != "bearer") return Login::Inconclusive;
  // The login goes to the token service only over TLS.
  const std::string& realm = challenge.Params["realm"];
  if (!realm.starts_with("https://")) {
    base::LogWarning("Registry login check: the token service {} is not HTTPS; the login is not sent there", realm);
    return Login::Inconclusive;
  }
  std::string tokenURL = realm + (realm.find('?') == std::string::npos ? "?" : "&") + "account=" + queryValue(username);
  if (challenge.Params.contains("service")) tokenURL += "&service=" + queryValue(challenge.Params["service"]);
  auto token = client.GET(deadline, tokenURL, {{"Authorization", authorization}});
  if (!token) return std::unexpected(token.error());
  base::LogDebug("Registry login check: the token service answered {}", token->StatusCode);
  if (token->StatusCode == 200) return Login::Accepted;
  if (token->StatusCode == 401 || token->StatusCode == 403) return Login::Refused;
  return Login::Inconclusive;
}

}  // namespace vek::service
