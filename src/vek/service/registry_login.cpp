/*
 * Finds out whether a registry accepts a username and password by sending them with a GET to its
 * /v2/ path. CheckRegistryLogin drives this: when a 401 carries a Bearer challenge, ParseChallenge
 * takes the header apart and AskToken presents the same login to the token service it names. A
 * failed exchange is returned as an error, while an answer that settles nothing becomes
 * Inconclusive. No state is kept between calls, so the helpers also serve ManifestReader.
 */
#include "vek/service/registry_login.hpp"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"

namespace vek::service {
namespace {

// Percent-encodes a query value.
std::string queryValue(const std::string& text) {
  std::string out;
  // std::isalnum needs an unsigned value, since a negative one other than EOF is undefined. "a
  // b/c" becomes "a%20b%2Fc".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string BasicAuthorization(const std::string& username, const std::string& password) {
  std::string encoded = base::Base64URL(username + ":" + password);
  // Basic authorization uses the standard Base64 alphabet, so the two characters that differ in
  // the URL variant are mapped back.
  for (char& c : encoded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return "Basic " + encoded;
}

// Drops every slash at the end, so that a path such as "/v2/" can be appended without doubling it.
std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::expected<TokenAnswer, base::Error> AskToken(const HTTPClient& client, Deadline deadline,
                                                 const Challenge& challenge, const std::string& username,
                                                 const std::string& password, const std::string& scope) {
  // Returned as it stands, with Asked false, when the realm rules out sending the login.
  TokenAnswer answer;
  auto realm = challenge.Params.find("realm");
  if (realm == challenge.Params.end()) return answer;
  // The login goes to the token service only over TLS.
  if (!realm->second.starts_with("https://")) {
    base::LogWarning("The registry's token service {} is not HTTPS; the login is not sent there", realm->second);
    return answer;
  }
  std::string url =
      realm->second + (realm->second.find('?') == std::string::npos ? "?" : "&") + "account=" + queryValue(username);
  if (auto service = challenge.Params.find("service"); service != challenge.Params.end())
    url += "&service=" + queryValue(service->second);
  if (!scope.empty()) url += "&scope=" + queryValue(scope);
  auto reply = client.GET(deadline, url, {{"Authorization", BasicAuthorization(username, password)}});
  if (!reply) return std::unexpected(reply.error());
  // Set only once a reply has arrived; whatever its status, the token service has then seen the
  // login.
  answer.Asked = true;
  answer.StatusCode = reply->StatusCode;
  if (reply->StatusCode == 200) {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
    // object. The token then stays empty although the status is 200.
    auto body = nlohmann::json::parse(reply->Body, nullptr, false);
    if (body.is_object()) {
      // The order matters: "access_token" is used only if "token" is missing, not a string, or
      // empty.
      for (const char* key : {"token", "access_token"})
        if (body.contains(key) && body[key].is_string() && answer.Token.empty()) answer.Token = body[key];
    }
  }
  return answer;
}

// 'Bearer realm="R",service="S"' gives Scheme "Bearer" and Params realm=R and service=S. Each pass
// moves beyond an "=", so the loop ends on malformed input too.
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
    // Trailing text without "=" ends the parse; the pairs found so far are kept.
    if (eq == std::string::npos) break;
    std::string key = header.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      // Steps over the closing quote. If that is missing, i ends up one past the size, which the
      // loop conditions tolerate.
      ++i;
    } else {
      std::size_t end = header.find(',', i);
      value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? header.size() : end;
    }
    // Lower case lets callers look up "realm" however the registry wrote it. A repeated name keeps
    // its last value.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!key.empty()) c.Params[key] = value;  // "=x" names nothing
  }
  return c;
}

// The same deadline bounds both requests, so the token request gets only the time the first one
// left.
std::expected<Login, base::Error> CheckRegistryLogin(const HTTPClient& client, Deadline deadline,
                                                     const std::string& registryURL, const std::string& username,
                                                     const std::string& password) {
  std::string url = WithoutTrailingSlash(registryURL) + "/v2/";
  // The login never travels in the clear: a plain-HTTP registry cannot be asked.
  if (!url.starts_with("https://")) {
    base::LogInfo("The registry {} is not HTTPS; its login is not checked", registryURL);
    return Login::Inconclusive;
  }
  auto answer = client.GET(deadline, url, {{"Authorization", BasicAuthorization(username, password)}});
  if (!answer) return std::unexpected(answer.error());
  base::LogDebug("Registry login check: GET {} answered {}", url, answer->StatusCode);
  if (answer->StatusCode == 200) return Login::Accepted;
  if (answer->StatusCode != 401) return Login::Inconclusive;
  // Response holds canonical names, hence this spelling rather than "WWW-Authenticate".
  auto header = answer->Header.find("Www-Authenticate");
  if (header == answer->Header.end()) return Login::Refused;
  Challenge challenge = ParseChallenge(header->second);
  std::string scheme = challenge.Scheme;
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "basic") return Login::Refused;  // the login itself was refused
  if (scheme != "bearer") return Login::Inconclusive;
  // The empty scope asks about the login alone; the token is not used, only the status.
  auto token = AskToken(client, deadline, challenge, username, password, "");
  if (!token) return std::unexpected(token.error());
  // The login was not presented to the token service, so this says nothing about it and must not
  // count as a refusal.
  if (!token->Asked) return Login::Inconclusive;
  base::LogDebug("Registry login check: the token service answered {}", token->StatusCode);
  if (token->StatusCode == 200) return Login::Accepted;
  if (token->StatusCode == 401 || token->StatusCode == 403) return Login::Refused;
  return Login::Inconclusive;
}

}  // namespace vek::service
