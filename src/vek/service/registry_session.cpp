/*
 * Runs a caller's request with the login at hand and, on a 401 that asks for Bearer, trades the
 * login for a token and runs the request once more. Do and login share tokens_: a token stored for
 * a repository serves the later requests to it.
 */
#include "vek/service/registry_session.hpp"

#include <cctype>

#include "vek/service/registry_login.hpp"

namespace vek::service {

RegistrySession::RegistrySession(HTTPClient client, std::string registryURL, std::string username, std::string password,
                                 std::string actions)
    : client_(std::move(client)),
      url_(WithoutTrailingSlash(std::move(registryURL))),
      username_(std::move(username)),
      password_(std::move(password)),
      actions_(std::move(actions)) {}

// A kept token wins over Basic; over plain HTTP without a token the request goes out with no login
// at all.
Headers RegistrySession::login(const std::string& repository) const {
  if (auto token = tokens_.find(repository); token != tokens_.end())
    return {{"Authorization", "Bearer " + token->second}};
  if (url_.starts_with("https://")) return {{"Authorization", BasicAuthorization(username_, password_)}};
  return {};
}

std::expected<Response, base::Error> RegistrySession::Do(Deadline deadline, const std::string& repository,
                                                         const Send& send) {
  auto answer = send(login(repository));
  // With a token already kept a 401 is final, so `send` runs at most twice in one call.
  if (!answer || answer->StatusCode != 401 || tokens_.contains(repository)) return answer;
  auto header = answer->Header.find("Www-Authenticate");
  if (header == answer->Header.end()) return answer;
  Challenge challenge = ParseChallenge(header->second);
  std::string scheme = challenge.Scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer") return answer;
  auto token =
      AskToken(client_, deadline, challenge, username_, password_, "repository:" + repository + ":" + actions_);
  if (!token) return std::unexpected(token.error());
  // An empty token would only repeat the refusal, so the registry's first answer is returned and
  // nothing is stored.
  if (token->Token.empty()) return answer;
  tokens_[repository] = token->Token;
  return send(login(repository));
}

}  // namespace vek::service
