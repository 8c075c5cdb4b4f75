#include "vek/service/registry_manifests.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "vek/base/logger.hpp"
#include "vek/base/sha256.hpp"
#include "vek/service/registry_login.hpp"

namespace vek::service {
namespace {

// Every manifest kind the engine pulls: multi-platform indexes and single images, Docker's and OCI's.
constexpr const char* kAccept =
    "application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json";

base::Error manifestError(const ImageReference& image, const std::string& why) {
  return base::Error(fmt::format("the manifest of {}:{} cannot be read: {}", image.Repository, image.Reference, why));
}

// Accepts only a non-negative whole number. Anything else gives nullopt rather than 0, so a
// missing size cannot pass for an empty blob.
std::optional<std::uint64_t> size(const nlohmann::json& descriptor) {
  if (!descriptor.is_object() || !descriptor.contains("size") || !descriptor["size"].is_number_unsigned())
    return std::nullopt;
  return descriptor["size"].get<std::uint64_t>();
}

}  // namespace

std::optional<ImageReference> ParseImageReference(const std::string& text) {
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
  ImageReference image;
  std::string rest = text;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    std::string first = rest.substr(0, slash);
    if (first.find_first_of(".:") != std::string::npos || first == "localhost") {
      image.Registry = first;
      rest = rest.substr(slash + 1);
    }
  }
  if (auto at = rest.find('@'); at != std::string::npos) {
    image.Reference = rest.substr(at + 1);
    rest = rest.substr(0, at);
    // "name:tag@digest": the digest is what is fetched, the tag only a name beside it.
    if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find('/', colon) == std::string::npos)
      rest = rest.substr(0, colon);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find('/', colon) == std::string::npos) {
    image.Reference = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  if (image.Reference.empty()) image.Reference = "latest";
  // Both go into the manifest's URL path: nothing that could lead it elsewhere.
  if (rest.empty() || rest.front() == '/' || rest.back() == '/' || rest.find("//") != std::string::npos ||
      rest.find("..") != std::string::npos || rest.find_first_of("?#%") != std::string::npos ||
      image.Reference.find_first_of("/?#%") != std::string::npos || image.Reference.find("..") != std::string::npos)
    return std::nullopt;
  image.Repository = rest;
  return image;
}

// Translates the kernel's machine name into the one used in image indexes, such as "x86_64" into
// "amd64". If uname fails, Architecture stays empty.
Platform HostPlatform() {
  Platform platform;
  struct utsname names {};
  std::string machine = ::uname(&names) == 0 ? names.machine : "";
  if (machine == "x86_64")
    platform.Architecture = "amd64";
  else if (machine == "aarch64" || machine == "arm64")
    platform = {"linux", "arm64", "v8"};
  else if (machine.starts_with("armv7"))
    platform = {"linux", "arm", "v7"};
  else if (machine.starts_with("armv6"))
    platform = {"linux", "arm", "v6"};
  else if (machine == "i386" || machine == "i686")
    platform.Architecture = "386";
  else
    platform.Architecture = machine;  // ppc64le, s390x, riscv64 carry the same names
  return platform;
}

ManifestReader::ManifestReader(HTTPClient client, std::string registryURL, std::string username, std::string password,
                               Platform platform)
    : session_(std::move(client), std::move(registryURL), std::move(username), std::move(password)),
      platform_(std::move(platform)) {}

std::expected<Response, base::Error> ManifestReader::get(Deadline deadline, const std::string& repository,
                                                         const std::string& path, const BodySink* sink) {
  const std::string url = session_.URL() + "/v2/" + repository + path;
  return session_.Do(deadline, repository, [&](const Headers& login) {
    Headers headers = login;
    headers["Accept"] = kAccept;
    return sink ? session_.Client().GETStream(deadline, url, headers, *sink)
                : session_.Client().GET(deadline, url, headers);
  });
}

// The body itself decides what it is, not its content type: an array "manifests" makes it an
// index, otherwise an array "layers" is required.
std::expected<ManifestAnswer, base::Error> ReadManifest(std::string_view body, const Platform& platform) {
  auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (!manifest.is_object()) return std::unexpected(base::Error("the answer is not a manifest"));

  if (manifest.contains("manifests") && manifest["manifests"].is_array()) {
    // The first matching entry wins. Entries without a platform object or a digest string are
    // skipped instead of failing the whole index.
    for (const auto& entry : manifest["manifests"]) {
      if (!entry.is_object() || !entry.contains("platform") || !entry["platform"].is_object() ||
          !entry.contains("digest") || !entry["digest"].is_string())
        continue;
      const auto& p = entry["platform"];
      // A missing or non-string field reads as empty, so odd entries are compared like others and
      // do not throw.
      auto field = [&](const char* key) {
        return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : "";
      };
      if (field("os") != platform.OS || field("architecture") != platform.Architecture) continue;
      // A variant counts when both sides name one ("v8" on arm64 is often left out).
      std::string variant = field("variant");
      // On a "v7" host an entry for "v6" is passed over, while one without a variant is taken.
      if (!variant.empty() && !platform.Variant.empty() && variant != platform.Variant) continue;
      // The sizes stay empty; the digest in Next tells Read to fetch again.
      return ManifestAnswer{entry["digest"].get<std::string>(), {}};
    }
    // Read recognises this error by its opening words "no entry for" and then reports the image as
    // absent, so the wording must change in both places together.
    return std::unexpected(base::Error(fmt::format("no entry for {}/{}", platform.OS, platform.Architecture)));
  }

  if (!manifest.contains("layers") || !manifest["layers"].is_array())
    return std::unexpected(base::Error("it lists no layers"));
  Blobs blobs;
  // The map is keyed by digest, so a layer listed twice is counted once, as one blob.
  auto add = [&](const nlohmann::json& descriptor) -> bool {
    auto bytes = size(descriptor);
    if (!bytes || !descriptor.contains("digest") || !descriptor["digest"].is_string()) return false;
    blobs[descriptor["digest"].get<std::string>()] = *bytes;
    return true;
  };
  // A manifest without a configuration is accepted, but one that is there must have a size and a
  // digest.
  if (manifest.contains("config") && !add(manifest["config"]))
    return std::unexpected(base::Error("its configuration has no size"));
  // One unreadable layer fails the whole manifest, since a partial list would make the image look
  // smaller than it is.
  for (const auto& layer : manifest["layers"])
    if (!add(layer)) return std::unexpected(base::Error("a layer has no size"));
  return ManifestAnswer{"", std::move(blobs)};
}

// The request goes to the reader's own registry; image.Registry is not consulted, so the caller
// must match the two. The deadline covers both steps together.
std::expected<Blobs, ManifestFailure> ManifestReader::Read(Deadline deadline, const ImageReference& image) {
  std::string reference = image.Reference;
  auto failed = [&image](const std::string& why, bool absent) {
    return std::unexpected(ManifestFailure{manifestError(image, why), absent});
  };
  // An index leads to one image manifest; that one is read next. Two steps at most.
  for (int step = 0; step < 2; ++step) {
    // For tag "7" the first step asks for "/manifests/7"; if that is an index, the second asks for
    // the digest it named.
    auto answer = get(deadline, image.Repository, "/manifests/" + reference);
    if (!answer) return failed(answer.error().Text(), false);
    if (answer->StatusCode != 200)
      return failed(fmt::format("the registry answered {}", answer->StatusCode), answer->StatusCode == 404);
    auto read = ReadManifest(answer->Body, platform_);
    if (!read) return failed(read.error().Text(), read.error().Text().starts_with("no entry for"));
    // An empty Next marks an image manifest. The move hands over the map, which would otherwise be
    // copied.
    if (read->Next.empty()) return std::move(read->Sizes);
    reference = read->Next;
  }
  // Reached when the second answer is an index too; the limit keeps indexes that name each other
  // from looping.
  return failed("an index leads to another index", false);
}

std::expected<void, base::Error> ReadImageManifest(std::string_view body, FetchedImage& image) {
  auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("layers") || !manifest["layers"].is_array() ||
      !manifest.contains("config") || !manifest["config"].is_object())
    return std::unexpected(base::Error("it is no image manifest with a configuration and layers"));
  auto descriptor = [](const nlohmann::json& d) -> std::optional<std::pair<std::string, std::uint64_t>> {
    auto bytes = size(d);
    if (!bytes || !d.contains("digest") || !d["digest"].is_string()) return std::nullopt;
    std::string digest = d["digest"];
    if (!base::DigestHex(digest)) return std::nullopt;
    return std::pair{digest, *bytes};
  };
  auto config = descriptor(manifest["config"]);
  if (!config) return std::unexpected(base::Error("its configuration has no SHA-256 digest and size"));
  image.Config = config->first;
  image.ConfigSize = config->second;
  for (const auto& layer : manifest["layers"]) {
    auto one = descriptor(layer);
    if (!one) return std::unexpected(base::Error("a layer has no SHA-256 digest and size"));
    image.Layers.push_back(*one);
  }
  return {};
}

std::expected<FetchedImage, ManifestFailure> ManifestReader::Fetch(Deadline deadline, const ImageReference& image) {
  auto failed = [&image](const std::string& why, bool absent) {
    return std::unexpected(ManifestFailure{manifestError(image, why), absent});
  };
  FetchedImage fetched;
  std::string reference = image.Reference;
  for (int step = 0; step < 2; ++step) {
    auto answer = get(deadline, image.Repository, "/manifests/" + reference);
    if (!answer) return failed(answer.error().Text(), false);
    if (answer->StatusCode != 200)
      return failed(fmt::format("the registry answered {}", answer->StatusCode), answer->StatusCode == 404);
    RawManifest raw{std::move(answer->Body), "", ""};
    if (auto type = answer->Header.find("Content-Type"); type != answer->Header.end()) raw.MediaType = type->second;
    raw.Digest = "sha256:" + base::Sha256Hex(raw.Body);
    // What was asked for by digest, or what the registry says it sent, is what arrived.
    if (reference.starts_with("sha256:") && reference != raw.Digest)
      return failed(fmt::format("the registry sent {} for {}", raw.Digest, reference), false);
    if (auto named = answer->Header.find("Docker-Content-Digest");
        named != answer->Header.end() && named->second != raw.Digest)
      return failed(fmt::format("the registry named it {} but sent {}", named->second, raw.Digest), false);
    auto read = ReadManifest(raw.Body, platform_);
    if (!read) return failed(read.error().Text(), read.error().Text().starts_with("no entry for"));
    if (!read->Next.empty()) {
      if (fetched.Index) return failed("an index leads to another index", false);
      fetched.Index = std::move(raw);
      reference = read->Next;
      continue;
    }
    if (auto listed = ReadImageManifest(raw.Body, fetched); !listed) return failed(listed.error().Text(), false);
    fetched.Manifest = std::move(raw);
    return fetched;
  }
  return failed("an index leads to another index", false);
}

std::expected<void, base::Error> ManifestReader::FetchBlob(Deadline deadline, const std::string& repository,
                                                           const std::string& digest, const BodySink& sink) {
  auto answer = get(deadline, repository, "/blobs/" + digest, &sink);
  // The registry may hand the blob's bytes to its storage: followed a few hops, with no login
  // (the storage's URL carries its own grant).
  for (int hop = 0; answer && hop < 3 && answer->StatusCode >= 301 && answer->StatusCode <= 308; ++hop) {
    auto location = answer->Header.find("Location");
    if (location == answer->Header.end()) break;
    std::string next = location->second;
    if (next.starts_with("/")) next = session_.URL() + next;
    if (!next.starts_with("https://") && !next.starts_with("http://")) break;
    answer = session_.Client().GETStream(deadline, next, EmptyHeaders(), sink);
  }
  if (!answer) return std::unexpected(answer.error());
  if (answer->StatusCode != 200)
    return std::unexpected(base::Error(fmt::format("the blob {} of {} cannot be fetched: the registry answered {}",
                                                   digest, repository, answer->StatusCode)));
  return {};
}

}  // namespace vek::service
