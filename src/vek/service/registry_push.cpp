/*
 * Sends blobs and manifests to a registry over its HTTP API, with one session doing the login for
 * them. The writer's methods build a URL from the session's and hand RegistrySession::Do a
 * callback that sends the request with the headers it is given. Do may run that callback a second
 * time with a token, so what it captures must stay valid until Do returns. Apart from the DELETE
 * that cancels an upload, errors from Do are passed up as they are, and an unexpected status is
 * put into words by RegistryRefusal.
 */
#include "vek/service/registry_push.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vek::service {

// Parsing is told not to throw: a body that is not JSON comes back discarded, is no object, and so
// ends in the status text below. Two listed errors are joined as "DENIED: no push; UNKNOWN: try
// later".
std::string RegistryRefusal(const Response& response) {
  auto body = nlohmann::json::parse(response.Body, nullptr, false);
  std::string text;
  if (body.is_object() && body.contains("errors") && body["errors"].is_array())
    for (const auto& e : body["errors"]) {
      if (!e.is_object()) continue;
      text += fmt::format("{}{}: {}", text.empty() ? "" : "; ", e.value("code", "?"), e.value("message", ""));
    }
  // The body is cut at 200 bytes to keep a long error page out of the message. A HEAD answer has
  // no body, so HasBlob's errors end after the status.
  return text.empty() ? fmt::format("the registry answered {}: {}", response.StatusCode, response.Body.substr(0, 200))
                      : text;
}

// Uploads need push rights, which the session's default actions ("pull") would not ask a token
// for.
RegistryWriter::RegistryWriter(HTTPClient client, std::string registryURL, std::string username, std::string password)
    : session_(std::move(client), std::move(registryURL), std::move(username), std::move(password), "pull,push") {}

std::expected<bool, base::Error> RegistryWriter::HasBlob(Deadline deadline, const std::string& repository,
                                                         const std::string& digest) {
  const std::string url = session_.URL() + "/v2/" + repository + "/blobs/" + digest;
  auto answer = session_.Do(deadline, repository,
                            [&](const Headers& login) { return session_.Client().Send("HEAD", deadline, url, login); });
  if (!answer) return std::unexpected(answer.error());
  if (answer->StatusCode == 200) return true;
  if (answer->StatusCode == 404) return false;
  // Other statuses are errors and not false: a refused login must not be taken for a missing blob.
  return std::unexpected(
      base::Error(fmt::format("the blob {} of {}: {}", digest, repository, RegistryRefusal(*answer))));
}

std::expected<void, base::Error> RegistryWriter::PutBlob(Deadline deadline, const std::string& repository,
                                                         const std::string& digest, std::uint64_t size,
                                                         const HTTPClient::BodyReader& reader) {
  const std::string start = session_.URL() + "/v2/" + repository + "/blobs/uploads/";
  const std::string empty;
  auto opened = session_.Do(deadline, repository, [&](const Headers& login) {
    return session_.Client().Send("POST", deadline, start, login, &empty);
  });
  if (!opened) return std::unexpected(opened.error());
  auto location = opened->Header.find("Location");
  if (opened->StatusCode != 202 || location == opened->Header.end())
    return std::unexpected(
        base::Error(fmt::format("an upload into {} cannot begin: {}", repository, RegistryRefusal(*opened))));
  std::string url = location->second;
  if (url.starts_with("/")) url = session_.URL() + url;
  // The upload URL may carry its own query, which must be kept: ".../uploads/7?state=x" gains
  // "&digest=...", while ".../uploads/7" gains "?digest=...".
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  // Where the registry hands out tokens, the POST has normally fetched one already, so the body
  // goes out once; if Do has to repeat this PUT, `reader` is handed over a second time.
  auto put = session_.Do(deadline, repository, [&](const Headers& login) {
    Headers headers = login;
    headers["Content-Type"] = "application/octet-stream";
    return session_.Client().SendFrom("PUT", deadline, url, headers, reader, size);
  });
  if (!put) return std::unexpected(put.error());
  if (put->StatusCode != 201)
    return std::unexpected(
        base::Error(fmt::format("the blob {} was not taken into {}: {}", digest, repository, RegistryRefusal(*put))));
  return {};
}

std::expected<bool, base::Error> RegistryWriter::MountBlob(Deadline deadline, const std::string& repository,
                                                           const std::string& digest, const std::string& from) {
  const std::string url = session_.URL() + "/v2/" + repository + "/blobs/uploads/?mount=" + digest + "&from=" + from;
  const std::string empty;
  auto mounted = session_.Do(deadline, repository, [&](const Headers& login) {
    return session_.Client().Send("POST", deadline, url, login, &empty);
  });
  if (!mounted) return std::unexpected(mounted.error());
  if (mounted->StatusCode == 201) return true;
  if (mounted->StatusCode != 202)
    return std::unexpected(base::Error(fmt::format("the blob {} cannot be taken into {} from {}: {}", digest,
                                                   repository, from, RegistryRefusal(*mounted))));
  // A 202 means the registry opened an ordinary upload instead of mounting. The DELETE's own
  // result is dropped: the answer is false either way, and the blob still has to be uploaded.
  if (auto location = mounted->Header.find("Location"); location != mounted->Header.end()) {
    std::string upload = location->second.starts_with("/") ? session_.URL() + location->second : location->second;
    session_.Do(deadline, repository,
                [&](const Headers& login) { return session_.Client().Send("DELETE", deadline, upload, login); });
  }
  return false;
}

std::expected<std::string, base::Error> RegistryWriter::PutManifest(Deadline deadline, const std::string& repository,
                                                                    const std::string& reference,
                                                                    const std::string& mediaType,
                                                                    const std::string& body) {
  const std::string url = session_.URL() + "/v2/" + repository + "/manifests/" + reference;
  auto put = session_.Do(deadline, repository, [&](const Headers& login) {
    Headers headers = login;
    headers["Content-Type"] = mediaType;
    return session_.Client().Send("PUT", deadline, url, headers, &body);
  });
  if (!put) return std::unexpected(put.error());
  if (put->StatusCode != 201)
    return std::unexpected(base::Error(
        fmt::format("the manifest {} was not taken into {}: {}", reference, repository, RegistryRefusal(*put))));
  // Without this header the put still counts as done, and the caller gets an empty string instead
  // of a digest.
  auto named = put->Header.find("Docker-Content-Digest");
  return named == put->Header.end() ? std::string() : named->second;
}

}  // namespace vek::service
