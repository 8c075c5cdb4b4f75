#include "vek/actions/offline_bundle.hpp"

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
#include "vek/deploy/values.hpp"
#include "vek/runtime/data_root.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/local_images.hpp"
#include "vek/terminal/progress_bar.hpp"

namespace vek::actions {
namespace {

std::string errnoText(int err) { return std::system_category().message(err); }

constexpr std::uint64_t kManifestLimit = std::uint64_t{16} << 20;

bool isHex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An archive's name as the manifest may give it: a plain name inside the folder.
bool plainName(const std::string& name) {
  return !name.empty() && name != kBundleManifestName && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::expected<std::string, base::Error> text(const nlohmann::json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j[key].is_string())
    return std::unexpected(base::Error(fmt::format("{} has no text \"{}\"", where, key)));
  return j[key].get<std::string>();
}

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

}  // namespace

std::string ManifestText(const BundleManifest& manifest) {
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  for (const auto& image : manifest.Images)
    images.push_back(
        {{"reference", image.Reference}, {"id", image.ID}, {"digest", image.Digest}, {"size", image.Size}});
  nlohmann::ordered_json j = {
      {"format", manifest.Format},
      {"installer", manifest.Installer},
      {"checkpoint", manifest.Checkpoint},
      {"archive",
       {{"file", manifest.Archive.File}, {"size", manifest.Archive.Size}, {"sha256", manifest.Archive.SHA256}}},
      {"images", images},
      {"values", manifest.Values}};
  return j.dump(2) + "\n";
}

namespace {

std::expected<std::uint64_t, base::Error> size(const nlohmann::json& j, const std::string& where) {
  if (!j.contains("size") || !j["size"].is_number_unsigned())
    return std::unexpected(base::Error(where + " has no size"));
  return j["size"].get<std::uint64_t>();
}

std::expected<BundleArchive, base::Error> parseArchive(const nlohmann::json& j) {
  if (!j.contains("archive") || !j["archive"].is_object()) return std::unexpected(base::Error("it names no archive"));
  const auto& entry = j["archive"];
  BundleArchive archive;
  for (auto [key, field] : {std::pair{"file", &archive.File}, std::pair{"sha256", &archive.SHA256}}) {
    auto value = text(entry, key, "its archive");
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  auto bytes = size(entry, "its archive");
  if (!bytes) return std::unexpected(bytes.error());
  archive.Size = *bytes;
  if (!isHex(archive.SHA256, 64))
    return std::unexpected(base::Error(fmt::format("its archive has the SHA-256 \"{}\"", archive.SHA256)));
  if (!plainName(archive.File))
    return std::unexpected(
        base::Error(fmt::format("its archive is the file \"{}\", which is not a file of the folder", archive.File)));
  return archive;
}

std::expected<BundleImage, base::Error> parseImage(const nlohmann::json& entry, const std::string& where) {
  if (!entry.is_object()) return std::unexpected(base::Error(where + " is no JSON object"));
  BundleImage image;
  for (auto [key, field] :
       {std::pair{"reference", &image.Reference}, std::pair{"id", &image.ID}, std::pair{"digest", &image.Digest}}) {
    auto value = text(entry, key, where);
    if (!value) return std::unexpected(value.error());
    if (base::EscapeControl(*value) != *value)
      return std::unexpected(base::Error(fmt::format("{} has a control character in its {}", where, key)));
    *field = *value;
  }
  auto bytes = size(entry, where);
  if (!bytes) return std::unexpected(bytes.error());
  image.Size = *bytes;
  if (image.Reference.empty()) return std::unexpected(base::Error(where + " has an empty reference"));
  if (!image.ID.starts_with("sha256:") || !isHex(std::string_view(image.ID).substr(7), 64))
    return std::unexpected(base::Error(fmt::format("{} has the image ID \"{}\"", where, image.ID)));
  return image;
}

}  // namespace

std::expected<BundleManifest, base::Error> ParseBundleManifest(std::string_view textIn) {
  auto j = nlohmann::json::parse(textIn, nullptr, false);
  if (!j.is_object()) return std::unexpected(base::Error("it is no JSON object"));
  BundleManifest m;
  if (!j.contains("format") || !j["format"].is_number_integer() || j["format"].get<int>() != kBundleFormat)
    return std::unexpected(
        base::Error(fmt::format("its format is not {}, the one this installer reads", kBundleFormat)));
  auto installer = text(j, "installer", "it");
  if (!installer) return std::unexpected(installer.error());
  auto checkpoint = text(j, "checkpoint", "it");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  for (const auto& [key, value] : {std::pair{"installer", *installer}, std::pair{"checkpoint", *checkpoint}})
    if (base::EscapeControl(value) != value)
      return std::unexpected(base::Error(fmt::format("it has a control character in its \"{}\"", key)));
  m.Installer = *installer;
  m.Checkpoint = *checkpoint;
  auto archive = parseArchive(j);
  if (!archive) return std::unexpected(archive.error());
  m.Archive = std::move(*archive);
  if (!j.contains("images") || !j["images"].is_array() || j["images"].empty())
    return std::unexpected(base::Error("it lists no images"));
  std::set<std::string> references;
  for (const auto& entry : j["images"]) {
    auto image = parseImage(entry, fmt::format("its image {}", m.Images.size() + 1));
    if (!image) return std::unexpected(image.error());
    if (!references.insert(image->Reference).second)
      return std::unexpected(base::Error(fmt::format("it lists {} twice", image->Reference)));
    m.Images.push_back(std::move(*image));
  }
  if (!j.contains("values") || !j["values"].is_object()) return std::unexpected(base::Error("it has no values"));
  // Everything after this walks the tree recursively.
  if (auto fits = deploy::CheckDepth(j["values"]); !fits)
    return std::unexpected(base::Error("its values: " + fits.error().Text()));
  m.Values = j["values"];
  return m;
}

namespace {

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

namespace {

// A bundle is loaded into this engine only: a swarm with other nodes would pull the images.
std::expected<void, base::Error> checkEngine(Installer& installer) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto topology = installer.Client->ReadTopology(std::nullopt);
  if (!topology) return std::unexpected(topology.error());
  if (*topology && (*topology)->Nodes.size() > 1)
    return std::unexpected(base::Error(fmt::format(
        "A bundle is loaded into this engine only, and this swarm has {} nodes: the others would pull the images "
        "from the registry. Install from the registry, or on one engine",
        (*topology)->Nodes.size())));
  return {};
}

}  // namespace

namespace {

// The bundle's folder, read without following a link: what is checked is what is loaded.
class BundleFolder {
 public:
  // The folder itself (no link) and every entry of it (no link either); the error says why not.
  std::expected<void, std::string> Open(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errnoText(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is no folder"));
    folder_ = base::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_.Valid()) return std::unexpected(errnoText(errno));
    int listed = ::dup(folder_.Get());
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!entries) return std::unexpected(errnoText(errno));
    for (dirent* e = ::readdir(entries); e; e = ::readdir(entries)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat entry {};
      if (::fstatat(folder_.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        ::closedir(entries);
        return std::unexpected(fmt::format("{} is a symbolic link", name));
      }
    }
    ::closedir(entries);
    return {};
  }

  // A regular file of the folder of at most `limit` bytes, never through a link and never
  // waiting on a FIFO or a device: looked at first, opened without blocking, looked at again.
  std::expected<base::Fd, std::string> OpenFile(const std::string& name, std::uint64_t limit) const {
    struct stat before {};
    if (::fstatat(folder_.Get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(errnoText(errno));
    if (S_ISLNK(before.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
    if (!S_ISREG(before.st_mode)) return std::unexpected(std::string("it is no file"));
    if (static_cast<std::uint64_t>(before.st_size) > limit)
      return std::unexpected(fmt::format("it has {} bytes, more than the {} it may have", before.st_size, limit));
    base::Fd fd(::openat(folder_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return std::unexpected(errno == ELOOP ? "it is a symbolic link" : errnoText(errno));
    struct stat f {};
    if (::fstat(fd.Get(), &f) != 0 || !S_ISREG(f.st_mode) || f.st_ino != before.st_ino || f.st_dev != before.st_dev ||
        static_cast<std::uint64_t>(f.st_size) > limit)
      return std::unexpected(std::string("it changed while it was opened"));
    // Whoever else could write it could change what is loaded after it was checked.
    if ((f.st_uid != 0 && f.st_uid != ::geteuid()) || (f.st_mode & 022) != 0)
      return std::unexpected(
          fmt::format("others than root may write it (owner {}, mode {:o}): make it root's and "
                      "writable by root alone (chown root, chmod go-w)",
                      f.st_uid, f.st_mode & 07777));
    return fd;
  }

  // A small file of the folder, whole; none when `optional` and it is not there.
  std::expected<std::optional<std::string>, std::string> ReadText(const std::string& name, bool optional) const {
    struct stat st {};
    if (optional && ::fstatat(folder_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return std::nullopt;
    auto file = OpenFile(name, kManifestLimit);
    if (!file) return std::unexpected(fmt::format("{}: {}", name, file.error()));
    auto read = runtime::DigestOf(file->Get());  // its size, within reason
    if (!read || read->Size > kManifestLimit)
      return std::unexpected(fmt::format("{} cannot be read or is too large", name));
    std::string text(read->Size, '\0');
    if (::pread(file->Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return std::unexpected(fmt::format("{} cannot be read", name));
    return text;
  }

 private:
  base::Fd folder_;
};

// The manifest's text, parsed strictly, made for this installer and this checkpoint.
std::expected<BundleManifest, std::string> readManifest(const std::string& text) {
  auto m = ParseBundleManifest(text);
  if (!m) return std::unexpected(fmt::format("{} does not read: {}", kBundleManifestName, m.error().Text()));
  if (m->Checkpoint != base::kInstallationVersion)
    return std::unexpected(fmt::format("it was made for the checkpoint version {}, and this installer installs {}",
                                       m->Checkpoint, base::kInstallationVersion));
  if (m->Installer != base::GetVersion())
    return std::unexpected(
        fmt::format("it was made by the installer {}, and this is {}: install with that installer, or "
                    "make the bundle again with this one",
                    m->Installer, base::GetVersion()));
  return std::move(*m);
}

// Who signed the manifest, checked against the keys this host trusts before anything of the
// bundle is read further.
std::expected<BundleSigner, std::string> checkSigner(Installer& installer, const BundleFolder& folder,
                                                     const std::string& manifest) {
  auto signature = folder.ReadText(kBundleSignatureName, true);
  if (!signature) return std::unexpected(signature.error());
  auto keys = LoadTrustedKeys(installer, installer.TrustedKeyFiles);
  if (!keys) return std::unexpected(keys.error().Text());
  auto signer = CheckBundleSignature(manifest, *signature, *keys);
  if (!signer) return std::unexpected(signer.error().Text());
  return *signer;
}

// The archive, open: its size and SHA-256 as listed, and the images and tags it holds exactly
// those the manifest names, each with its ID.
std::expected<void, std::string> checkArchive(const BundleManifest& manifest, const base::Fd& file) {
  const auto& archive = manifest.Archive;
  auto digest = runtime::DigestOf(file.Get());
  if (!digest) return std::unexpected(fmt::format("{} cannot be read: {}", archive.File, digest.error().Text()));
  if (digest->Size != archive.Size)
    return std::unexpected(
        fmt::format("{} has {} bytes, and the manifest says {}", archive.File, digest->Size, archive.Size));
  if (digest->SHA256 != archive.SHA256)
    return std::unexpected(
        fmt::format("{} has the SHA-256 {}, and the manifest says {}", archive.File, digest->SHA256, archive.SHA256));
  auto archived = runtime::ReadArchive(file.Get());
  if (!archived) return std::unexpected(fmt::format("{}: {}", archive.File, archived.error().Text()));
  // The engine applies every image and tag an archive lists: one more would change images the
  // bundle does not name. Exactly the listed references, whatever images they share (one image
  // may carry several of them, as a site's registry serves one build under two names).
  std::set<std::string> listed;
  for (const auto& held : *archived) {
    if (held.Tags.empty())
      return std::unexpected(
          fmt::format("{} holds the image {} without a tag, and may hold only the references its "
                      "manifest lists",
                      archive.File, held.ID));
    for (const auto& tag : held.Tags) {
      auto image = std::ranges::find(manifest.Images, tag, &BundleImage::Reference);
      if (image == manifest.Images.end())
        return std::unexpected(
            fmt::format("{} holds the image {} with the tags {}, and may hold only the "
                        "references its manifest lists",
                        archive.File, held.ID, fmt::join(held.Tags, ", ")));
      if (held.ID != image->ID)
        return std::unexpected(fmt::format("{} holds {} as the image {}, and the manifest says {}", archive.File,
                                           image->Reference, held.ID, image->ID));
      if (!listed.insert(image->Reference).second)
        return std::unexpected(fmt::format("{} holds {} twice", archive.File, image->Reference));
    }
  }
  for (const auto& image : manifest.Images)
    if (!listed.contains(image.Reference))
      return std::unexpected(
          fmt::format("{} does not hold {}, which its manifest lists", archive.File, image.Reference));
  return {};
}

}  // namespace

std::expected<OfflineBundle, base::Error> OfflineBundle::Verify(Installer& installer,
                                                                const std::filesystem::path& dir) {
  auto bundle = Check(installer, dir);
  if (!bundle) return bundle;
  if (auto served = checkEngine(installer); !served) return std::unexpected(served.error());
  return bundle;
}

std::expected<OfflineBundle, base::Error> OfflineBundle::Check(Installer& installer, const std::filesystem::path& dir) {
  auto refuse = [&](const std::string& what) {
    // What the bundle holds is shown as text, never as a terminal's controls.
    return std::unexpected(
        base::Error(fmt::format("The bundle {} is refused: {}", dir.string(), base::EscapeControl(what))));
  };
  BundleFolder folder;
  if (auto opened = folder.Open(dir); !opened) return refuse(opened.error());
  auto text = folder.ReadText(kBundleManifestName, false);
  if (!text) return refuse(text.error());
  auto signer = checkSigner(installer, folder, **text);
  if (!signer) return refuse(signer.error());
  if (installer.Cache)
    if (auto recent =
            CheckNotOlderBundle(signer->SignedAt, installer.Cache->Get().BundleSignedAt, installer.AllowOlderBundle);
        !recent)
      return refuse(recent.error().Text());
  if (!signer->Warning.empty()) base::LogWarning("{}", signer->Warning);
  auto manifest = readManifest(**text);
  if (!manifest) return refuse(manifest.error());
  OfflineBundle bundle;
  bundle.dir_ = dir;
  bundle.manifest_ = std::move(*manifest);
  bundle.signer_ = std::move(*signer);
  const auto& archive = bundle.manifest_.Archive;
  auto file = folder.OpenFile(archive.File, archive.Size);
  if (!file) return refuse(fmt::format("{}: {}", archive.File, file.error()));
  if (auto checked = checkArchive(bundle.manifest_, *file); !checked) return refuse(checked.error());
  bundle.archive_ = std::make_shared<base::Fd>(std::move(*file));
  return bundle;
}

std::expected<void, base::Error> OfflineBundle::Holds(const std::vector<std::string>& images) const {
  for (const auto& reference : images)
    if (std::ranges::none_of(manifest_.Images, [&](const auto& image) { return image.Reference == reference; }))
      return std::unexpected(base::Error(fmt::format(
          "The bundle {} does not hold the image {}, which the checkpoint needs: make the bundle with the same "
          "values (and --browsers when the station may run webdriver agents; a station without them is installed "
          "with --set webdriver.replicas=0); nothing is pulled from a registry",
          dir_.string(), reference)));
  return {};
}

std::expected<OfflineBundle::Room, base::Error> OfflineBundle::MeasureRoom(Installer& installer) const {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  // What the load brings, by the rule the load itself follows.
  auto pending = ToLoad(installer);
  if (!pending) return std::unexpected(pending.error());
  std::uint64_t bytes = 0;
  for (std::size_t i : *pending) bytes += manifest_.Images[i].Size;
  Room room;
  if (pending->empty()) return room;
  // The archive holds the layers unpacked, each once: a load takes about its size on the engine
  // at most, and no more than the missing images' own sizes (when the manifest gives them).
  room.Needed = (bytes == 0 ? manifest_.Archive.Size : std::min(bytes, manifest_.Archive.Size)) + kRoomHeadroom;
  auto dataRoot = runtime::EngineDataRoot(*engine, std::nullopt);
  auto free = dataRoot ? runtime::FreeBytes(*dataRoot) : std::unexpected(dataRoot.error());
  if (!free) {
    room.Why = free.error().Text();
    return room;
  }
  room.DataRoot = *dataRoot;
  room.Free = *free;
  room.Weighed = true;
  return room;
}

std::expected<void, base::Error> OfflineBundle::CheckRoom(Installer& installer, bool beforeEnrolment) const {
  auto room = MeasureRoom(installer);
  if (!room) return std::unexpected(room.error());
  if (room->Needed == 0) return {};
  if (!room->Weighed) {
    base::LogWarning("The room for the bundle's images cannot be checked: {}", room->Why);
    return {};
  }
  base::LogInfo("Room for the bundle's images: {} free under {}, {} needed", base::ByteSize(room->Free), room->DataRoot,
                base::ByteSize(room->Needed));
  if (room->Free >= room->Needed) return {};
  return std::unexpected(
      base::NewInstallerError(fmt::format("the engine's data root {} has {} free, the images need about {}",
                                          room->DataRoot, base::ByteSize(room->Free), base::ByteSize(room->Needed)),
                              beforeEnrolment ? "diskTooSmallBeforeEnrolment" : "diskTooSmall", room->DataRoot,
                              base::ByteSize(room->Free), base::ByteSize(room->Needed)));
}

namespace {

std::string listedID(const BundleManifest& manifest, const std::string& reference) {
  for (const auto& image : manifest.Images)
    if (image.Reference == reference) return image.ID;
  return "";
}

}  // namespace

std::expected<void, base::Error> OfflineBundle::Plan(Installer& installer, actions::Plan& plan,
                                                     DeploymentPlanInputs& inputs) const {
  auto pending = ToLoad(installer);
  if (!pending) return std::unexpected(pending.error());
  if (pending->empty())
    plan.Add("images", "keep", dir_.string(),
             fmt::format("its {} images are on the engine as its manifest lists them", manifest_.Images.size()));
  else
    plan.Add("images", "load", dir_.string(),
             fmt::format("{} of its {} images, checked against the bundle's manifest; no registry is contacted",
                         pending->size(), manifest_.Images.size()));
  for (const auto& image : manifest_.Images) {
    inputs.Loaded.push_back(image.Reference);
    inputs.Retags[image.Reference] = image.ID;
  }
  auto moves = TagsItMoves(installer);
  if (!moves) return std::unexpected(moves.error());
  for (const auto& [reference, id] : *moves)
    plan.Add("images", "retag", reference,
             fmt::format("from {} to the bundle's {}, the image it names now kept on record for rollback",
                         id.substr(0, 19), listedID(manifest_, reference).substr(0, 19)));
  auto room = MeasureRoom(installer);
  if (!room) return std::unexpected(room.error());
  if (room->Needed == 0) return {};
  if (!room->Weighed)
    plan.Add("images", "keep", "data root", "its free space cannot be learned: " + room->Why);
  else
    plan.Add(
        "images", room->Free >= room->Needed ? "keep" : "refuse", room->DataRoot,
        fmt::format("the archives to load need {}; {} free", base::ByteSize(room->Needed), base::ByteSize(room->Free)));
  return {};
}

std::expected<OfflineBundle, base::Error> OfflineBundle::Open(Installer& installer, const std::filesystem::path& dir,
                                                              const std::vector<std::string>& images) {
  auto bundle = Verify(installer, dir);
  if (!bundle) return bundle;
  if (auto held = bundle->Holds(images); !held) return std::unexpected(held.error());
  return bundle;
}

std::expected<void, base::Error> OfflineBundle::Bring(Installer& installer, bool beforeEnrolment) const {
  if (auto room = CheckRoom(installer, beforeEnrolment); !room) return room;
  if (auto loaded = Load(installer); !loaded) return loaded;
  // When it was signed, so that an older bundle is not taken later without the operator's word.
  if (signer_.SignedAt > 0 && installer.Cache) {
    state::Cache record = installer.Cache->Get();
    if (signer_.SignedAt > record.BundleSignedAt) {
      record.BundleSignedAt = signer_.SignedAt;
      if (auto kept = installer.Cache->Update(record); !kept)
        base::LogWarning("When the bundle was signed cannot be kept in the cache: {}", kept.error().Text());
    }
  }
  return {};
}

std::expected<std::vector<std::size_t>, base::Error> OfflineBundle::ToLoad(Installer& installer) const {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < manifest_.Images.size(); ++i) {
    auto facts = runtime::InspectImage(*engine, manifest_.Images[i].Reference);
    if (!facts) return std::unexpected(facts.error());
    if (!*facts || (*facts)->ID != manifest_.Images[i].ID) pending.push_back(i);
  }
  return pending;
}

std::vector<std::string> OfflineBundle::references() const {
  std::vector<std::string> listed;
  for (const auto& image : manifest_.Images) listed.push_back(image.Reference);
  return listed;
}

std::expected<ImageTags, base::Error> OfflineBundle::TagsItMoves(Installer& installer) const {
  ImageTags listed;
  for (const auto& image : manifest_.Images) listed[image.Reference] = image.ID;
  auto elsewhere = TagsElsewhere(installer, listed);
  if (!elsewhere) return elsewhere;
  // A reference the engine does not have yet is brought, not moved.
  std::erase_if(*elsewhere, [](const auto& tag) { return tag.second.empty(); });
  return elsewhere;
}

namespace {

// Every tag of `after` that differs from `before` (new, or naming another image) pointed back as
// it was: tagged again, or removed when it was not there. What cannot be is logged.
void putTagsBack(const runtime::EngineAPI& engine, const ImageTags& before, const ImageTags& after) {
  for (const auto& [tag, id] : after) {
    auto was = before.find(tag);
    if (was != before.end() && was->second == id) continue;
    auto undone = was != before.end() ? runtime::TagImage(engine, was->second, tag) : runtime::RemoveTag(engine, tag);
    if (!undone) base::LogError("The tag {} cannot be put back as it was: {}", tag, undone.error().Text());
  }
}

}  // namespace

std::expected<void, base::Error> OfflineBundle::Load(Installer& installer) const {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  installer.NoRegistry = true;
  auto engine = installer.Client->GetClient();
  // Every tag of the engine before, so that a load that fails or brings other tags than the
  // listed ones leaves them as they were.
  auto before = runtime::TaggedImages(std::nullopt, *engine);
  if (!before) return std::unexpected(before.error());
  auto undo = [&](base::Error why) -> std::expected<void, base::Error> {
    auto after = runtime::TaggedImages(std::nullopt, *engine);
    if (after) putTagsBack(*engine, *before, *after);
    if (!after) base::LogError("The engine's tags cannot be read to put them back: {}", after.error().Text());
    return std::unexpected(std::move(why));
  };
  // Only what the engine lacks as the manifest lists it, as the plan shows.
  auto pending = ToLoad(installer);
  if (!pending) return std::unexpected(pending.error());
  if (pending->empty()) return {};
  base::LogInfo("Loading {} for {} of its {} images", manifest_.Archive.File, pending->size(), manifest_.Images.size());
  if (auto loaded = runtime::LoadImage(*engine, archive_->Get(), manifest_.Archive.Size, manifest_.Archive.SHA256);
      !loaded)
    return undo(base::Error::Wrap(fmt::format("the engine did not load {} from the bundle", manifest_.Archive.File),
                                  loaded.error()));
  auto after = runtime::TaggedImages(std::nullopt, *engine);
  if (!after) return undo(after.error());
  if (auto others = UnlistedTagChanges(*before, *after, references()); !others.empty())
    return undo(base::Error(
        fmt::format("loading {} changed tags its manifest does not list ({}); every tag the load changed was put back",
                    manifest_.Archive.File, fmt::join(others, ", "))));
  for (const auto& image : manifest_.Images) {
    auto facts = runtime::InspectImage(*engine, image.Reference);
    if (!facts) return undo(facts.error());
    if (!*facts)
      return undo(
          base::Error(fmt::format("after loading {}, the engine has no {}", manifest_.Archive.File, image.Reference)));
    if ((*facts)->ID != image.ID)
      return undo(base::Error(
          fmt::format("after loading {}, {} is the image {} on the engine, and the bundle's manifest says {}; the "
                      "tags the load changed were put back",
                      manifest_.Archive.File, image.Reference, (*facts)->ID, image.ID)));
  }
  return {};
}

}  // namespace vek::actions
