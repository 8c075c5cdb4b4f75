#pragma once
// A bundle's signed manifest as a site's registry keeps it, beside the images: `bundle push` puts
// it there, stations take it from there. It is an OCI artifact of the repository
// PREFIX/vek-installer-bundle, tagged with the checkpoint's version: an image manifest whose
// configuration is the empty JSON object and whose layers are manifest.json and, when the bundle
// is signed, manifest.json.minisig, byte for byte.

#include <expected>
#include <optional>
#include <string>

#include "vek/actions/bundle_push.hpp"
#include "vek/base/error.hpp"
#include "vek/service/http_client.hpp"

namespace vek::actions {

inline constexpr const char* kMirroredManifestRepository = "vek-installer-bundle";
inline constexpr const char* kMirroredManifestType = "application/vnd.vek-installer.bundle.manifest.v1+json";
inline constexpr const char* kMirroredSignatureType = "application/vnd.vek-installer.bundle.signature.v1";

struct MirroredManifest {
  std::string Manifest;                  // manifest.json as the bundle has it
  std::optional<std::string> Signature;  // manifest.json.minisig, when it is signed
  std::string Reference;                 // "HOST/PREFIX/vek-installer-bundle:CHECKPOINT"
  std::string Digest;                    // the artifact's manifest's
};

// Puts `manifest` (and its signature) on the mirror under the checkpoint's tag, then reads it
// back by its digest: where it is, with that digest.
std::expected<MirroredManifest, base::Error> PushBundleManifest(const PushOptions& options, const Mirror& mirror,
                                                                const std::string& checkpoint,
                                                                const std::string& manifest,
                                                                const std::optional<std::string>& signature);

// The manifest (and signature) the mirror keeps for `checkpoint`, each checked against its
// digest as it arrives.
std::expected<MirroredManifest, base::Error> FetchBundleManifest(const service::HTTPClient& client,
                                                                 const Mirror& mirror, const std::string& username,
                                                                 const std::string& password,
                                                                 const std::string& checkpoint);

}  // namespace vek::actions
