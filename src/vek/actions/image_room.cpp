/*
 * Works out which images a checkpoint involves and refuses early when they cannot be pulled or
 * would not fit. The image lists come from the values, the cached record and the application's
 * defaults. CheckRoomForImages narrows such a list to what the engine lacks and hands it to
 * MeasureRoom, which sets the data root's free space against the layer sizes in the registry's
 * manifests. A definite negative answer stops the run, while most unanswered questions are only
 * logged. The engine client, the HTTP client and the cache all come from the Installer.
 */
#include "vek/actions/image_room.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/runtime/data_root.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/registry_login.hpp"
#include "vek/service/registry_manifests.hpp"

namespace vek::actions {
// Null `agents` means not yet known and counts as possibly having webdriver agents, whereas an
// Agents object with Webdriver at 0 rules the browsers out.
std::vector<std::string> ImagesNeeded(const Installer& installer, const deploy::Values& values,
                                      const service::Agents* agents) {
  auto images = runtime::GetImages(values, agents);
  const auto& replicas = deploy::Lookup(values, "webdriver.replicas");
  // Only a numeric 0 switches webdriver off; a missing value or one of another type counts as
  // running, so the list errs towards too many images.
  const bool runsWebdriver = !(replicas.is_number() && replicas.get<double>() == 0);
  const bool mayHaveAgents = !agents || agents->Webdriver > 0;
  if (runsWebdriver && mayHaveAgents && installer.Application && installer.Application->Browsers)
    images = runtime::AppendBrowserImages(*installer.Application->Browsers, std::move(images));
  return images;
}

std::vector<std::string> CheckpointImages(Installer& installer, const deploy::Values& values) {
  state::Cache record = installer.Cache->Get();
  // A record without agents must not be passed on as null, which would mean "may have some" and
  // bring in the browser images.
  static const service::Agents none;
  return ImagesNeeded(installer, values, record.Agents ? record.Agents.get() : &none);
}

std::vector<std::string> ImagesBeforeEnrolment(const Installer& installer, const deploy::Values& values) {
  return ImagesNeeded(installer, values, nullptr);
}

std::vector<std::string> ImagesToPrune(Installer& installer) {
  state::Cache record = installer.Cache->Get();
  // The trees are borrowed pointers into `record` and the application, so `record` has to live
  // until the loop below is done.
  std::vector<const deploy::Values*> trees;
  if (record.Values && !record.Values->is_null()) trees.push_back(record.Values.get());
  for (const auto& earlier : record.History)
    if (earlier) trees.push_back(earlier.get());
  if (installer.Application) trees.push_back(&installer.Application->Values);
  std::vector<std::string> images;
  // The order of `trees` decides the order of the result, because a repeated image keeps its first
  // place.
  for (const auto* tree : trees)
    for (auto& image : runtime::GetImages(*tree))
      if (std::ranges::find(images, image) == images.end()) images.push_back(std::move(image));
  return images;
}

// Multiplying before dividing keeps the half: 3 bytes give 7, not 6. For 200 MiB compressed the
// result is 500 + 512 = 1012 MiB, and for 0 it is still the 512 MiB headroom.
std::uint64_t RoomNeeded(std::uint64_t compressed) { return compressed * 5 / 2 + kRoomHeadroom; }

// Only a missing engine client is returned as an error. An unknown data root or free space goes
// into FreeUnknown, so callers must look at that before they trust Free.
std::expected<Room, base::Error> MeasureRoom(Installer& installer, const std::vector<std::string>& missing) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  Room room;
  room.Missing = static_cast<int>(missing.size());
  // The free space and the registry's images are two things: one unknown leaves the other to ask.
  auto dataRoot = runtime::EngineDataRoot(*engine, std::nullopt);
  if (dataRoot) {
    room.DataRoot = *dataRoot;
    auto free = runtime::FreeBytes(*dataRoot);
    if (free)
      room.Free = *free;
    else
      room.FreeUnknown = free.error().Text();
  } else {
    room.FreeUnknown = dataRoot.error().Text();
  }

  // Called anew for each manifest, so a slow image does not use up the time of the ones after it.
  auto deadline = [&] { return installer.HTTPClient->DeadlineFromNow(); };
  const std::string& registryURL = installer.Configuration->General->RegistryURL;
  // Reduced to host and port, the form that an image reference's registry part is compared with
  // below.
  const std::string registry = base::HostAndPort(registryURL);
  auto login = runtime::RegistryCredentials::FromEnv(installer.ProcessEnv);
  service::ManifestReader reader(*installer.HTTPClient, registryURL, login.Username, login.Password);
  service::Blobs blobs;  // a layer that images share is pulled once
  for (const auto& reference : missing) {
    auto image = service::ParseImageReference(reference);
    if (!image || image->Registry != registry) {
      base::LogInfo("Image {} is not of the registry {}: its size is not counted", reference, registry);
      continue;
    }
    auto read = reader.Read(deadline(), *image);
    // This case comes before the general failure because it is a definite answer: the image is
    // kept in Absent and later refused, while other read errors only leave its size out.
    if (!read && read.error().Absent) {
      base::LogError("Image {} is not in the registry for this platform: {}", reference, read.error().Text());
      room.Absent[reference] = read.error().Text();
      continue;
    }
    if (!read) {
      base::LogWarning("Image {}: {}; its size is not counted", reference, read.error().Text());
      continue;
    }
    // Two images with layers of 100 + 40 and 100 + 10 bytes, the 100 shared, get 140 and 110 here,
    // yet Compressed becomes 150 because `blobs` holds each digest once.
    for (const auto& [digest, bytes] : *read) room.ImageBytes[reference] += bytes;
    blobs.insert(read->begin(), read->end());
  }
  for (const auto& [digest, bytes] : blobs) room.Compressed += bytes;
  // When no image could be weighed, Needed is still the headroom, so a nearly full disk is noticed
  // all the same.
  room.Needed = RoomNeeded(room.Compressed);
  base::LogInfo("Room for {} images: {} free under {}, {} needed ({} compressed)", room.Missing,
                room.FreeUnknown.empty() ? base::ByteSize(room.Free) : "unknown", room.DataRoot,
                base::ByteSize(room.Needed), base::ByteSize(room.Compressed));
  return room;
}

std::expected<void, base::Error> CheckRegistryLogin(Installer& installer) {
  const auto& registry = installer.Configuration->General->RegistryURL;
  auto login = runtime::RegistryCredentials::FromEnv(installer.ProcessEnv);
  auto checked = service::CheckRegistryLogin(*installer.HTTPClient, installer.HTTPClient->DeadlineFromNow(), registry,
                                             login.Username, login.Password);
  // A check that could not be made is no refusal: only Login::Refused further down becomes an
  // error.
  if (!checked) {
    base::LogWarning("The registry login cannot be checked: {}", checked.error().Text());
    return {};
  }
  if (*checked == service::Login::Inconclusive)
    base::LogInfo("The registry's answer does not tell whether it takes the login; the pulls will");
  if (*checked != service::Login::Refused) return {};
  return std::unexpected(
      base::NewInstallerError(fmt::format("the registry {} refused the login of {}", registry, login.Username),
                              "registryLoginRefused", registry, login.Username));
}

// The list is filtered first, so the registry is asked only about images the engine lacks, and not
// at all when it has them all. Free space equal to Needed passes.
std::expected<void, base::Error> CheckRoomForImages(Installer& installer, const std::vector<std::string>& images,
                                                    bool beforeEnrolment) {
  // Without an engine client there is nothing to compare with, so the check passes here and does
  // not report the client's error.
  if (!installer.Client) return {};
  auto missing = runtime::MissingImages(images, *installer.Client->GetClient());
  if (!missing) return std::unexpected(missing.error());
  if (missing->empty()) return {};
  auto room = MeasureRoom(installer, *missing);
  if (!room) {
    base::LogWarning("The room for the images cannot be checked: {}", room.error().Text());
    return {};
  }
  if (!room->FreeUnknown.empty()) base::LogWarning("The room for the images cannot be checked: {}", room->FreeUnknown);
  // Too little room is certain from what could be weighed; then the images that are not there.
  if (room->FreeUnknown.empty() && room->Free < room->Needed)
    return std::unexpected(
        base::NewInstallerError(fmt::format("the engine's data root {} has {} free, the images need about {}",
                                            room->DataRoot, base::ByteSize(room->Free), base::ByteSize(room->Needed)),
                                beforeEnrolment ? "diskTooSmallBeforeEnrolment" : "diskTooSmall", room->DataRoot,
                                base::ByteSize(room->Free), base::ByteSize(room->Needed)));
  // Reached also when the free space is unknown, since an absent image fails the pull however much
  // room there is.
  if (!room->Absent.empty()) {
    std::vector<std::string> named;
    for (const auto& [image, why] : room->Absent) named.push_back(fmt::format("{} ({})", image, why));
    return std::unexpected(base::Error(fmt::format(
        "The registry {} does not have {} for this platform: {}; check the image names and tags of the values "
        "(--set, --values), then run the command again; {}",
        base::HostAndPort(installer.Configuration->General->RegistryURL),
        room->Absent.size() == 1 ? "this image" : "these images", fmt::join(named, ", "),
        beforeEnrolment ? "the one-time token was not used" : "nothing was pulled")));
  }
  return {};
}

}  // namespace vek::actions
