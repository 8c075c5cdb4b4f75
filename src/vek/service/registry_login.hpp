#pragma once
// Whether the registry takes the station's login, asked before anything is spent on a host
// that could not pull: GET /v2/ with the login; a registry that hands out tokens (a Bearer
// challenge) is asked for one at its realm with the same login, as the engine would.

#include <expected>
#include <map>
#include <string>

#include "vek/base/error.hpp"
#include "vek/service/http_client.hpp"

namespace vek::service {

enum class Login {
  Accepted,
  Refused,       // 401 with the login
  Inconclusive,  // no registry answer that tells (not a registry API, an unusual challenge)
};

// The parameters of a WWW-Authenticate challenge: scheme "Bearer", realm, service, ...
struct Challenge {
  std::string Scheme;
  std::map<std::string, std::string> Params;
};
Challenge ParseChallenge(const std::string& header);

// "Basic " and user:password in Base64.
std::string BasicAuthorization(const std::string& username, const std::string& password);
std::string WithoutTrailingSlash(std::string url);

// What a Bearer challenge's token service said to the login.
struct TokenAnswer {
  bool Asked = false;  // false: the realm is missing or not HTTPS, and the login was not sent
  long StatusCode = 0;
  std::string Token;  // the "token" (or "access_token") of a 200 answer
};
// Asks the challenge's realm for a token with the login, for `scope` ("repository:NAME:pull",
// or empty for the login alone).
std::expected<TokenAnswer, base::Error> AskToken(const HTTPClient& client, Deadline deadline,
                                                 const Challenge& challenge, const std::string& username,
                                                 const std::string& password, const std::string& scope);

std::expected<Login, base::Error> CheckRegistryLogin(const HTTPClient& client, Deadline deadline,
                                                     const std::string& registryURL, const std::string& username,
                                                     const std::string& password);

}  // namespace vek::service
