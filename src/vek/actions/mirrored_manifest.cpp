/*
 * Stores a bundle's manifest and optional signature in a registry as one small OCI artifact, and
 * reads them back. Pushing uploads the blobs, then the image manifest that names them, and ends by
 * fetching the result through the same function the stations use. Fetching resolves the
 * checkpoint's tag to a list of layers, downloads each one and sorts it by media type into
 * manifest or signature. Both directions share the tag check, the repository path and the digest
 * function, so they agree on where the artifact is and how it is named.
 */
#include "vek/actions/mirrored_manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "vek/actions/bundle_folder.hpp"
#include "vek/base/sha256.hpp"
#include "vek/service/registry_manifests.hpp"
#include "vek/service/registry_push.hpp"

namespace vek::actions {
namespace {

constexpr const char* kEmptyConfig = "{}";
constexpr const char* kEmptyConfigType = "application/vnd.oci.empty.v1+json";
constexpr const char* kOCIManifestType = "application/vnd.oci.image.manifest.v1+json";

std::string digestOf(const std::string& bytes) { return "sha256:" + base::Sha256Hex(bytes); }

std::expected<std::string, base::Error> tagOf(const std::string& checkpoint) {
  // The whole text has to match: 1 to 128 characters, the first a letter, digit or underscore.
  // "1.2.3" passes, while "1.2+3" is refused for its plus sign, before any request is made.
  static const std::regex tag("[A-Za-z0-9_][A-Za-z0-9._-]{0,127}");
  if (!std::regex_match(checkpoint, tag))
    return std::unexpected(base::Error(fmt::format("the checkpoint version \"{}\" cannot be a tag", checkpoint)));
  return checkpoint;
}

std::string repositoryOf(const Mirror& mirror) { return mirror.Prefix + "/" + kMirroredManifestRepository; }

// The artifact's image manifest: the empty configuration, then each file as a layer.
std::string artifactManifest(const std::string& manifest, const std::optional<std::string>& signature) {
  // Size and digest are both taken from the same bytes that are uploaded as the blob, so the
  // descriptor matches what the registry holds.
  auto layer = [](const char* type, const std::string& bytes, const char* title) {
    return nlohmann::ordered_json{{"mediaType", type},
                                  {"digest", digestOf(bytes)},
                                  {"size", bytes.size()},
                                  {"annotations", {{"org.opencontainers.image.title", title}}}};
  };
  nlohmann::ordered_json layers = nlohmann::ordered_json::array();
  layers.push_back(layer(kMirroredManifestType, manifest, "manifest.json"));
  // An unsigned bundle gets no signature layer at all, which lets a reader tell "unsigned" from
  // "signed with an empty text".
  if (signature) layers.push_back(layer(kMirroredSignatureType, *signature, "manifest.json.minisig"));
  const std::string empty = kEmptyConfig;
  // The ordered type keeps the keys as written here, so the same input gives the same text and
  // therefore the same digest.
  nlohmann::ordered_json j = {
      {"schemaVersion", 2},
      {"mediaType", kOCIManifestType},
      {"config", {{"mediaType", kEmptyConfigType}, {"digest", digestOf(empty)}, {"size", empty.size()}}},
      {"layers", layers}};
  return j.dump();
}

}  // namespace

// Blobs already on the mirror are skipped, so a push that broke off can be repeated and sends just
// what is lacking. Each request gets a fresh deadline.
std::expected<MirroredManifest, base::Error> PushBundleManifest(const PushOptions& options, const Mirror& mirror,
                                                                const std::string& checkpoint,
                                                                const std::string& manifest,
                                                                const std::optional<std::string>& signature) {
  auto tag = tagOf(checkpoint);
  if (!tag) return std::unexpected(tag.error());
  const std::string repository = repositoryOf(mirror);
  const std::string url = "https://" + mirror.Host;
  service::RegistryWriter writer(options.Client, url, options.Username, options.Password);
  std::vector<std::string> blobs{kEmptyConfig, manifest};
  if (signature) blobs.push_back(*signature);
  // Blobs go up before the manifest, because a registry may refuse a manifest that refers to blobs
  // it does not have.
  for (const auto& bytes : blobs) {
    const std::string digest = digestOf(bytes);
    auto has = writer.HasBlob(options.Client.DeadlineFromNow(), repository, digest);
    if (!has) return std::unexpected(has.error());
    if (*has) continue;
    std::size_t at = 0;
    // The writer pulls the bytes piece by piece, and `at` remembers how far it got. With 10 bytes
    // and room for 4 the calls return 4, 4 and 2, and after that 0.
    auto put = writer.PutBlob(options.Client.DeadlineFromNow(), repository, digest, bytes.size(),
                              [&](char* buffer, std::size_t room) -> std::expected<std::size_t, base::Error> {
                                const std::size_t n = std::min(room, bytes.size() - at);
                                std::copy_n(bytes.data() + at, n, buffer);
                                at += n;
                                return n;
                              });
    if (!put) return std::unexpected(base::Error::Wrap("The bundle's manifest was not pushed", put.error()));
  }
  // This one string is both hashed and sent. Serializing it a second time in another form would
  // give a digest that does not name the stored body.
  const std::string body = artifactManifest(manifest, signature);
  const std::string digest = digestOf(body);
  // The digest comes first and the tag second, so the checkpoint's tag is not moved when the first
  // put fails.
  for (const std::string& name : {digest, *tag}) {
    auto put = writer.PutManifest(options.Client.DeadlineFromNow(), repository, name, kOCIManifestType, body);
    if (!put) return std::unexpected(base::Error::Wrap("The bundle's manifest was not pushed", put.error()));
  }
  // Read back through the tag, as a station does. Comparing the digest as well as both texts also
  // catches a tag that points to another artifact with the same contents.
  auto back = FetchBundleManifest(options.Client, mirror, options.Username, options.Password, checkpoint);
  if (!back) return std::unexpected(back.error());
  if (back->Digest != digest || back->Manifest != manifest || back->Signature != signature)
    return std::unexpected(
        base::Error(fmt::format("The mirror serves another bundle manifest as {} than was pushed", back->Reference)));
  return back;
}

std::expected<MirroredManifest, base::Error> FetchBundleManifest(const service::HTTPClient& client,
                                                                 const Mirror& mirror, const std::string& username,
                                                                 const std::string& password,
                                                                 const std::string& checkpoint) {
  auto tag = tagOf(checkpoint);
  if (!tag) return std::unexpected(tag.error());
  const std::string repository = repositoryOf(mirror);
  MirroredManifest got;
  got.Reference = mirror.Host + "/" + repository + ":" + *tag;
  service::ManifestReader reader(client, "https://" + mirror.Host, username, password);
  auto fetched = reader.Fetch(client.DeadlineFromNow(), {mirror.Host, repository, *tag});
  if (!fetched)
    return std::unexpected(base::Error(fmt::format("The bundle manifest {} cannot be read from the mirror: {}",
                                                   got.Reference, fetched.error().Text())));
  got.Digest = fetched->Manifest.Digest;
  auto listed = nlohmann::json::parse(fetched->Manifest.Body, nullptr, false);
  const auto& layers = listed["layers"];
  // The digest and size come from the reader's layer list, the media type from the raw body at the
  // same index, so both have to be in the same order.
  for (std::size_t i = 0; i < fetched->Layers.size(); ++i) {
    const auto& [digest, size] = fetched->Layers[i];
    const std::string type = layers[i].value("mediaType", "");
    // Type and declared size are checked before the download, so an unexpected or oversized layer
    // costs no transfer.
    if ((type != kMirroredManifestType && type != kMirroredSignatureType) || size > kBundleTextLimit)
      return std::unexpected(base::Error(fmt::format(
          "{} holds a layer that is no bundle manifest or signature ({}, {} bytes)", got.Reference, type, size)));
    std::string bytes;
    // Returning false stops the transfer as soon as more than the declared size would arrive,
    // which keeps the buffer within kBundleTextLimit.
    auto read = reader.FetchBlob(client.DeadlineFromNow(), repository, digest, [&](std::string_view piece) {
      if (bytes.size() + piece.size() > size) return false;
      bytes.append(piece);
      return true;
    });
    if (!read) return std::unexpected(read.error());
    // The callback catches a blob that is too long; this catches one that is too short or has
    // other contents.
    if (bytes.size() != size || digestOf(bytes) != digest)
      return std::unexpected(
          base::Error(fmt::format("{}: the blob {} is not what its digest names", got.Reference, digest)));
    (type == kMirroredManifestType ? got.Manifest : got.Signature.emplace()) = std::move(bytes);
  }
  // A manifest layer of zero bytes counts as none. A lacking signature is no error here: Signature
  // just stays unset for the caller to judge.
  if (got.Manifest.empty()) return std::unexpected(base::Error(got.Reference + " holds no bundle manifest"));
  return got;
}

}  // namespace vek::actions
