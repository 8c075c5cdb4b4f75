#pragma once
// Requests to one registry with a login: sent as Basic to an HTTPS registry (never in the
// clear), or traded for a token where the registry hands out tokens, one per repository, for the
// actions the session is for ("pull", or "pull,push").

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "vek/base/error.hpp"
#include "vek/service/http_client.hpp"

namespace vek::service {

class RegistrySession {
 public:
  RegistrySession(HTTPClient client, std::string registryURL, std::string username, std::string password,
                  std::string actions = "pull");

  // The registry's URL, without a trailing slash.
  const std::string& URL() const { return url_; }
  const HTTPClient& Client() const { return client_; }
  // What `send` answers when it is handed the login's headers for `repository`; sent again with a
  // token when the registry answers 401 and names where to get one.
  using Send = std::function<std::expected<Response, base::Error>(const Headers& login)>;
  std::expected<Response, base::Error> Do(Deadline deadline, const std::string& repository, const Send& send);

 private:
  Headers login(const std::string& repository) const;

  HTTPClient client_;
  std::string url_, username_, password_, actions_;
  std::map<std::string, std::string> tokens_;  // by repository
};

}  // namespace vek::service
