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

#include "vek/actions/image_room.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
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
// partial folder everything is written into, made anew (a killed run's removed first). Whether
// the target was there already.
std::expected<bool, base::Error> prepareTarget(const std::filesystem::path& target, const std::filesystem::path& dir) {
  struct stat st {};
  bool existed = false;
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
      return std::unexpected(base::Error(fmt::format("{} is there and is no folder", target.string())));
    // Empty but for a partial folder a killed run left in it.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(target, ec))
      if (entry.path() != dir)
        return std::unexpected(base::Error(fmt::format("the folder {} is not empty", target.string())));
    if (ec) return std::unexpected(base::Error(fmt::format("{} cannot be read: {}", target.string(), ec.message())));
    existed = true;
  } else if (errno != ENOENT) {
    return std::unexpected(base::Error(fmt::format("{} cannot be looked at: {}", target.string(), errnoText(errno))));
  }
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return std::unexpected(
          base::Error(fmt::format("{} stands in the way and is not a folder this installer left: "
                                  "remove it",
                                  dir.string())));
    base::LogInfo("Removing {}, which an interrupted bundle create left", dir.string());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(
        base::Error(fmt::format("the folder {} cannot be made: {}", dir.string(), errnoText(errno))));
  return existed;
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

// What the engine calls each of `references` now: its ID, digest and size.
std::expected<std::vector<BundleImage>, base::Error> describeImages(runtime::EngineAPI& engine,
                                                                    const std::vector<std::string>& references) {
  std::vector<BundleImage> images;
  for (const auto& reference : references) {
    auto facts = runtime::InspectImage(engine, reference);
    if (!facts) return std::unexpected(facts.error());
    if (!*facts) return std::unexpected(base::Error(fmt::format("the engine no longer has {}", reference)));
    images.push_back({reference, (*facts)->ID, (*facts)->Digest, (*facts)->Size});
  }
  return images;
}

// Saves `images` from the engine into the one archive in `dir`, and checks that it holds each
// as the engine called it before (nothing retagged it meanwhile) and nothing else.
std::expected<BundleArchive, base::Error> saveImages(runtime::EngineAPI& engine, const std::vector<BundleImage>& images,
                                                     const std::filesystem::path& dir,
                                                     const std::function<void(std::uint64_t)>& onBytes) {
  BundleArchive archive{kBundleArchiveName, 0, ""};
  const auto path = dir / archive.File;
  std::vector<std::string> references;
  for (const auto& image : images) references.push_back(image.Reference);
  auto saved = runtime::SaveImages(engine, references, path, onBytes);
  if (!saved) return std::unexpected(base::Error::Wrap("the images cannot be saved", saved.error()));
  archive.Size = saved->Size;
  archive.SHA256 = saved->SHA256;
  base::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  auto archived = file.Valid() ? runtime::ReadArchive(file.Get()) : std::unexpected(base::Error(errnoText(errno)));
  if (!archived) return std::unexpected(base::Error::Wrap(path.string(), archived.error()));
  for (const auto& image : images)
    if (std::ranges::none_of(*archived, [&](const auto& a) {
          return a.ID == image.ID && std::ranges::find(a.Tags, image.Reference) != a.Tags.end();
        }))
      return std::unexpected(base::Error(fmt::format("{} changed on the engine while it was saved", image.Reference)));
  return archive;
}

// The partial folder `dir` becomes the bundle at `target`: an empty folder there is replaced
// whole; one that cannot be (a mount point) gets the files, the manifest last.
std::expected<void, base::Error> moveIntoPlace(const std::filesystem::path& dir, const std::filesystem::path& target,
                                               bool existed, const BundleManifest& manifest) {
  if (::rename(dir.c_str(), target.c_str()) == 0) return {};
  if (!existed)
    return std::unexpected(
        base::Error(fmt::format("{} cannot become {}: {}", dir.string(), target.string(), errnoText(errno))));
  std::vector<std::string> names{manifest.Archive.File, kBundleSignatureName};
  names.push_back(kBundleManifestName);
  for (const auto& name : names) {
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

std::expected<BundleManifest, base::Error> CreateBundle(Installer& installer, const deploy::Values& values,
                                                        const std::filesystem::path& target, bool browsers,
                                                        const runtime::PullOptions& pull,
                                                        const BundleProgress& progress, const SigningKey* signingKey) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  // Everything is written into a partial folder beside the target, which becomes the bundle once
  // the manifest is in it: a run killed on the way leaves only that, and the next run removes it.
  const auto dir = partialFolder(target, onItsOwnFileSystem(target));
  auto existed = prepareTarget(target, dir);
  if (!existed) return std::unexpected(existed.error());
  auto fail = [&](base::Error e) -> std::expected<BundleManifest, base::Error> {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return std::unexpected(std::move(e));
  };

  deploy::Values merged;
  auto images = imagesToSave(installer, values, browsers, merged);
  if (!images) return fail(images.error());
  if (auto login = CheckRegistryLogin(installer); !login) return fail(login.error());
  if (auto room = CheckRoomForImages(installer, *images, false); !room) return fail(room.error());
  if (auto pulled = runtime::PullImagesLocally(*images, engine, pull); !pulled) return fail(pulled.error());

  BundleManifest manifest;
  manifest.Installer = base::GetVersion();
  manifest.Checkpoint = base::kInstallationVersion;
  manifest.Values = deploy::MaskSecrets(merged);
  auto described = describeImages(*engine, *images);
  if (!described) return fail(described.error());
  manifest.Images = std::move(*described);
  // The bar counts tenths of the images' own sizes (the archive, each shared layer once, may end
  // short of them; it ends full).
  std::uint64_t estimate = 0;
  for (const auto& image : manifest.Images) estimate += image.Size;
  std::ostringstream unseen;
  terminal::ProgressBar bar(progress.Out ? *progress.Out : unseen, 10, progress.Colored, progress.Terminal,
                            "Saving images...");
  std::uint64_t written = 0;
  int shown = 0;
  auto archive = saveImages(*engine, manifest.Images, dir, [&](std::uint64_t bytes) {
    written += bytes;
    const int tenths = estimate == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(9, written * 10 / estimate));
    if (tenths > shown) bar.Add(tenths - shown), shown = tenths;
  });
  if (!archive) return fail(archive.error());
  manifest.Archive = std::move(*archive);
  bar.Finish();
  const std::string manifestText = ManifestText(manifest);
  if (signingKey) {
    auto signature = SignManifest(*signingKey, manifestText, static_cast<std::int64_t>(std::time(nullptr)));
    if (!signature) return fail(signature.error());
    if (auto wrote = base::WriteFile((dir / kBundleSignatureName).string(), *signature, 0600); !wrote)
      return fail(wrote.error());
  }
  // The manifest last: a folder with one is a whole bundle.
  if (auto wrote = base::WriteFile((dir / kBundleManifestName).string(), manifestText, 0600); !wrote)
    return fail(wrote.error());
  if (auto moved = moveIntoPlace(dir, target, *existed, manifest); !moved) return fail(moved.error());
  return manifest;
}

}  // namespace vek::actions
