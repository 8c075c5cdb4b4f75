#include "vek/actions/bundle_create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "vek/actions/bundle_fetch.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/sha256.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/merge.hpp"
#include "vek/deploy/secrets.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/data_root.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/local_images.hpp"
#include "vek/terminal/progress_bar.hpp"

namespace vek::actions {
namespace {

// What the manifest, the signature and index.json add to the blobs, with room to spare.
constexpr std::uint64_t kFolderHeadroom = std::uint64_t{4} << 20;

std::string errnoText(int err) { return std::system_category().message(err); }

// The folder a bundle for `target` is written into until it is whole: ".NAME.partial" beside it,
// or inside it when the target is a mount point (a USB stick's root), whose files could not be
// renamed onto it from the parent's file system.
std::filesystem::path partialFolder(std::filesystem::path target, bool inside) {
  if (target.filename().empty()) target = target.parent_path();
  const std::string name = "." + target.filename().string() + ".partial";
  return inside ? target / name : target.parent_path() / name;
}

// Whether `target` is a folder on another file system than its parent's.
bool onItsOwnFileSystem(std::filesystem::path target) {
  if (target.filename().empty()) target = target.parent_path();
  struct stat own {
  }, parent{};
  const auto up = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  return ::lstat(target.c_str(), &own) == 0 && S_ISDIR(own.st_mode) && ::stat(up.c_str(), &parent) == 0 &&
         own.st_dev != parent.st_dev;
}

// The bundle's target: a new folder, or an empty one, never one behind a link; and beside it the
// partial folder everything is written into: one a killed or failed run left is gone on with
// (its whole blobs are kept), otherwise it is made. Whether the target was there already, and
// whether the partial folder was.
struct Prepared {
  bool TargetExisted = false;
  bool Resumed = false;
};

std::expected<Prepared, base::Error> prepareTarget(const std::filesystem::path& target,
                                                   const std::filesystem::path& dir) {
  struct stat st {};
  Prepared prepared;
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
      return std::unexpected(base::Error(fmt::format("{} is there and is no folder", target.string())));
    // Empty but for a partial folder a killed run left in it.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(target, ec))
      if (entry.path() != dir)
        return std::unexpected(base::Error(fmt::format("the folder {} is not empty", target.string())));
    if (ec) return std::unexpected(base::Error(fmt::format("{} cannot be read: {}", target.string(), ec.message())));
    prepared.TargetExisted = true;
  } else if (errno != ENOENT) {
    return std::unexpected(base::Error(fmt::format("{} cannot be looked at: {}", target.string(), errnoText(errno))));
  }
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return std::unexpected(
          base::Error(fmt::format("{} stands in the way and is not a folder this installer left: "
                                  "remove it",
                                  dir.string())));
    base::LogInfo("Going on with {}, which an interrupted bundle create left: its whole blobs are kept", dir.string());
    // A manifest there is one a run was killed writing: it is written again.
    ::unlink((dir / kBundleManifestName).c_str());
    ::unlink((dir / kBundleSignatureName).c_str());
    prepared.Resumed = true;
    return prepared;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(
        base::Error(fmt::format("the folder {} cannot be made: {}", dir.string(), errnoText(errno))));
  return prepared;
}

// The images of `values` (laid over the defaults), with the browsers' when asked, each once.
std::expected<std::vector<std::string>, base::Error> imagesToSave(Installer& installer, const deploy::Values& values,
                                                                  bool browsers, deploy::Values& merged) {
  auto coalesced = deploy::CoalesceValues(installer.Application->Values, values);
  if (!coalesced) return std::unexpected(coalesced.error());
  merged = std::move(*coalesced);
  std::vector<std::string> images;
  for (auto& image : runtime::GetImages(merged))
    if (std::ranges::find(images, image) == images.end()) images.push_back(std::move(image));
  if (browsers && installer.Application->Browsers)
    for (auto& image : runtime::AppendBrowserImages(*installer.Application->Browsers, {}))
      if (std::ranges::find(images, image) == images.end()) images.push_back(std::move(image));
  return images;
}

// The partial folder `dir` becomes the bundle at `target`: an empty folder there is replaced
// whole; one that cannot be (a mount point) gets the files, the manifest last.
std::expected<void, base::Error> moveIntoPlace(const std::filesystem::path& dir, const std::filesystem::path& target,
                                               bool existed) {
  if (::rename(dir.c_str(), target.c_str()) == 0) return {};
  if (!existed)
    return std::unexpected(
        base::Error(fmt::format("{} cannot become {}: {}", dir.string(), target.string(), errnoText(errno))));
  // The manifest last: a folder with one is a whole bundle.
  for (const std::string name : {"oci-layout", "blobs", "index.json", kBundleSignatureName, kBundleManifestName}) {
    if (name == kBundleSignatureName && !std::filesystem::exists(dir / name)) continue;
    if (::rename((dir / name).c_str(), (target / name).c_str()) != 0)
      return std::unexpected(
          base::Error(fmt::format("{} cannot be moved into {}: {}", name, target.string(), errnoText(errno))));
  }
  ::rmdir(dir.c_str());
  if (::chmod(target.c_str(), 0700) != 0)
    return std::unexpected(
        base::Error(fmt::format("the folder {} cannot be made private: {}", target.string(), errnoText(errno))));
  return {};
}

}  // namespace

namespace {

// The room the blobs still to fetch take, against the free space of the folder they go to.
std::expected<void, base::Error> checkFolderRoom(const runtime::OCILayout& layout,
                                                 const std::vector<BundleImage>& images,
                                                 const std::set<std::string>& leaveOut) {
  const std::uint64_t needed = BytesToFetch(layout, images, leaveOut) + kFolderHeadroom;
  auto free = runtime::FreeBytes(layout.Root().string());
  if (!free) {
    base::LogWarning("The room for the bundle cannot be checked: {}", free.error().Text());
    return {};
  }
  base::LogInfo("Room for the bundle: {} free under {}, {} needed", base::ByteSize(*free), layout.Root().string(),
                base::ByteSize(needed));
  if (*free >= needed) return {};
  return std::unexpected(
      base::Error(fmt::format("{} has {} free, and the images' blobs still to fetch need {}", layout.Root().string(),
                              base::ByteSize(*free), base::ByteSize(needed))));
}

// index.json: each image's manifest for this platform under its reference.
std::expected<void, base::Error> writeIndex(const runtime::OCILayout& layout, const std::vector<BundleImage>& images) {
  std::vector<runtime::LayoutEntry> entries;
  for (const auto& image : images) {
    auto path = layout.BlobPath(image.Manifest.Digest);
    auto text = path ? base::ReadFile(path->string()) : std::unexpected(path.error());
    if (!text) return std::unexpected(text.error());
    auto kind = nlohmann::json::parse(*text, nullptr, false);
    std::string mediaType = kind.is_object() ? kind.value("mediaType", "") : "";
    if (mediaType.empty()) mediaType = "application/vnd.oci.image.manifest.v1+json";
    entries.push_back({mediaType, image.Manifest.Digest, image.Manifest.Size, image.Reference});
  }
  return layout.WriteIndex(entries);
}

// The signature (with a key) and the manifest, into the partial folder.
std::expected<void, base::Error> writeManifest(const std::filesystem::path& dir, const BundleManifest& manifest,
                                               const SigningKey* signingKey) {
  const std::string manifestText = ManifestText(manifest);
  if (signingKey) {
    auto signature = SignManifest(*signingKey, manifestText, static_cast<std::int64_t>(std::time(nullptr)));
    if (!signature) return std::unexpected(signature.error());
    if (auto wrote = base::WriteFile((dir / kBundleSignatureName).string(), *signature, 0600); !wrote) return wrote;
  }
  return base::WriteFile((dir / kBundleManifestName).string(), manifestText, 0600);
}

// The base of an update bundle: `since` checked whole, and the layers of its images.
std::expected<std::pair<BundleBase, std::set<std::string>>, base::Error> readBase(Installer& installer,
                                                                                  const std::filesystem::path& since) {
  auto old = OfflineBundle::Check(installer, since);
  if (!old) return std::unexpected(old.error());
  BundleBase base{old->Manifest().Checkpoint, "sha256:" + base::Sha256Hex(old->ManifestText()), {}};
  std::set<std::string> layers;
  for (const auto& image : old->Manifest().Images)
    for (const auto& layer : image.Layers) layers.insert(layer.Digest);
  return std::pair{std::move(base), std::move(layers)};
}

// The layers of `images` the base holds, each once.
std::vector<BundleBlob> leftOutLayers(const std::vector<BundleImage>& images, const std::set<std::string>& held) {
  std::vector<BundleBlob> layers;
  for (const auto& image : images)
    for (const auto& layer : image.Layers)
      if (held.contains(layer.Digest) && std::ranges::find(layers, layer) == layers.end()) layers.push_back(layer);
  return layers;
}

}  // namespace

std::expected<BundleManifest, base::Error> CreateBundle(Installer& installer, const deploy::Values& values,
                                                        const std::filesystem::path& target, bool browsers,
                                                        const runtime::PullOptions& pull,
                                                        const BundleProgress& progress, const SigningKey* signingKey,
                                                        const std::filesystem::path& since) {
  // Everything is written into a partial folder beside the target, which becomes the bundle once
  // the manifest is in it: a run killed or failed on the way leaves only that, and the next run
  // goes on with it.
  const auto dir = partialFolder(target, onItsOwnFileSystem(target));
  auto prepared = prepareTarget(target, dir);
  if (!prepared) return std::unexpected(prepared.error());
  bool keep = prepared->Resumed;
  auto fail = [&](base::Error e) -> std::expected<BundleManifest, base::Error> {
    if (!keep) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return std::unexpected(std::move(e));
    }
    return std::unexpected(base::Error(
        fmt::format("{}. What was fetched is kept in {}: bundle create {} again goes on from it (or remove it)",
                    e.Text(), dir.string(), target.string())));
  };
  auto layout = runtime::OCILayout::Open(dir);
  if (!layout) return fail(layout.error());

  std::optional<BundleBase> base;
  std::set<std::string> leaveOut;
  if (!since.empty()) {
    auto read = readBase(installer, since);
    if (!read) return fail(read.error());
    base = std::move(read->first);
    leaveOut = std::move(read->second);
  }
  deploy::Values merged;
  auto references = imagesToSave(installer, values, browsers, merged);
  if (!references) return fail(references.error());
  if (auto login = CheckRegistryLogin(installer); !login) return fail(login.error());
  const FetchOptions options{*installer.HTTPClient, installer.Configuration->General->RegistryURL,
                             pull.Credentials,      pull.Workers,
                             pull.Attempts,         pull.BackoffBase};
  auto images = FetchManifests(options, *layout, *references);
  if (!images) return fail(images.error());
  if (auto room = checkFolderRoom(*layout, *images, leaveOut); !room) return fail(room.error());

  BundleManifest manifest;
  manifest.Installer = base::GetVersion();
  manifest.Checkpoint = base::kInstallationVersion;
  manifest.Values = deploy::MaskSecrets(merged);
  manifest.Images = std::move(*images);
  if (base) {
    base->Layers = leftOutLayers(manifest.Images, leaveOut);
    manifest.Base = std::move(base);
  }
  for (const auto& blob : BlobsOf(manifest)) manifest.Blobs.Count++, manifest.Blobs.Size += blob.Size;
  // The bar counts tenths of the blobs' bytes (a retried blob's bytes count again: it ends full).
  std::ostringstream unseen;
  terminal::ProgressBar bar(progress.Out ? *progress.Out : unseen, 10, progress.Colored, progress.Terminal,
                            "Fetching images...");
  std::uint64_t arrived = 0;
  int shown = 0;
  keep = true;
  auto onBytes = [&](std::uint64_t bytes) {
    arrived += bytes;
    const int tenths =
        manifest.Blobs.Size == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(9, arrived * 10 / manifest.Blobs.Size));
    if (tenths > shown) bar.Add(tenths - shown), shown = tenths;
  };
  auto fetched = FetchBlobs(options, *layout, manifest.Images, onBytes, leaveOut);
  if (!fetched) return fail(fetched.error());
  bar.Finish();
  if (auto indexed = writeIndex(*layout, manifest.Images); !indexed) return fail(indexed.error());
  if (auto wrote = writeManifest(dir, manifest, signingKey); !wrote) return fail(wrote.error());
  if (auto moved = moveIntoPlace(dir, target, prepared->TargetExisted); !moved) return fail(moved.error());
  return manifest;
}

}  // namespace vek::actions
