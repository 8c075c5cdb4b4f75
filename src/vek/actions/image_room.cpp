#include "vek/actions/image_room.hpp"

#include <fmt/format.h>

#include "vek/base/logger.hpp"
#include "vek/runtime/data_root.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/registry_manifests.hpp"

namespace vek::actions {
namespace {

// The host[:port] of a URL ("https://reg.example:5000/x" -> "reg.example:5000").
std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::uint64_t RoomNeeded(std::uint64_t compressed) { return compressed * 5 / 2 + kRoomHeadroom; }

std::expected<void, base::Error> CheckRoomForImages(Installer& installer, const std::vector<std::string>& images,
                                                    bool beforeEnrolment) {
  if (!installer.Client) return {};
  auto engine = installer.Client->GetClient();
  auto missing = runtime::MissingImages(images, *engine);
  if (!missing) return std::unexpected(missing.error());
  if (missing->empty()) return {};

  auto deadline = [&] { return std::chrono::steady_clock::now() + installer.HTTPClient->GetTimeout(); };
  auto dataRoot = runtime::EngineDataRoot(*engine, std::nullopt);
  if (!dataRoot) {
    base::LogWarning("The room for the images cannot be checked: {}", dataRoot.error().Text());
    return {};
  }
  auto free = runtime::FreeBytes(*dataRoot);
  if (!free) {
    base::LogWarning("The room for the images cannot be checked: {}", free.error().Text());
    return {};
  }

  const std::string& registryURL = installer.Configuration->General->RegistryURL;
  const std::string registry = hostOf(registryURL);
  auto login = runtime::RegistryCredentials::FromEnv(installer.ProcessEnv);
  service::ManifestReader reader(*installer.HTTPClient, registryURL, login.Username, login.Password);
  service::Blobs blobs;  // a layer that images share is pulled once
  for (const auto& reference : *missing) {
    auto image = service::ParseImageReference(reference);
    if (!image || image->Registry != registry) {
      base::LogInfo("Image {} is not of the registry {}: its size is not counted", reference, registry);
      continue;
    }
    auto read = reader.Read(deadline(), *image);
    if (!read) {
      base::LogWarning("Image {}: {}; its size is not counted", reference, read.error().Text());
      continue;
    }
    blobs.insert(read->begin(), read->end());
  }
  std::uint64_t compressed = 0;
  for (const auto& [digest, bytes] : blobs) compressed += bytes;
  std::uint64_t needed = RoomNeeded(compressed);
  base::LogInfo("Room for {} images: {} free under {}, {} needed ({} compressed)", missing->size(),
                runtime::ByteSize(*free), *dataRoot, runtime::ByteSize(needed), runtime::ByteSize(compressed));
  if (*free >= needed) return {};
  return std::unexpected(
      base::NewInstallerError(fmt::format("the engine's data root {} has {} free, the images need about {}", *dataRoot,
                                          runtime::ByteSize(*free), runtime::ByteSize(needed)),
                              beforeEnrolment ? "diskTooSmallBeforeEnrolment" : "diskTooSmall", *dataRoot,
                              runtime::ByteSize(*free), runtime::ByteSize(needed)));
}

}  // namespace vek::actions
