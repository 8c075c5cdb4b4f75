#pragma once
// Puts blobs and manifests into one registry (a site's own) with its login, byte for byte: the
// registry checks each blob against the digest it is put under and names a manifest by the
// digest of its bytes.

#include <cstdint>
#include <expected>
#include <string>

#include "vek/base/error.hpp"
#include "vek/service/http_client.hpp"
#include "vek/service/registry_session.hpp"

namespace vek::service {

class RegistryWriter {
 public:
  RegistryWriter(HTTPClient client, std::string registryURL, std::string username, std::string password);

  // Whether the registry has the blob `digest` in `repository`.
  std::expected<bool, base::Error> HasBlob(Deadline deadline, const std::string& repository, const std::string& digest);
  // Uploads the blob `digest` of `size` bytes, read by `reader` as it is sent, in one piece; the
  // registry's refusal (its code, such as DIGEST_INVALID, and words) is the error.
  std::expected<void, base::Error> PutBlob(Deadline deadline, const std::string& repository, const std::string& digest,
                                           std::uint64_t size, const HTTPClient::BodyReader& reader);
  // Asks the registry to take the blob `digest` into `repository` from its repository `from`,
  // which has it (a layer two images share is uploaded once): whether it did. When it did not,
  // the upload it began instead is cancelled.
  std::expected<bool, base::Error> MountBlob(Deadline deadline, const std::string& repository,
                                             const std::string& digest, const std::string& from);
  // Puts the manifest `body` (of `mediaType`) under `reference`, a digest or a tag: the digest
  // the registry names it by.
  std::expected<std::string, base::Error> PutManifest(Deadline deadline, const std::string& repository,
                                                      const std::string& reference, const std::string& mediaType,
                                                      const std::string& body);

 private:
  RegistrySession session_;
};

// A registry's error answer as the operator reads it: "CODE: message" for each error it lists,
// else the status and body.
std::string RegistryRefusal(const Response& response);

}  // namespace vek::service
