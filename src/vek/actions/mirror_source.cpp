#include "vek/actions/mirror_source.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vek/actions/image_room.hpp"
#include "vek/actions/mirrored_manifest.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/merge.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::actions {
namespace {

// The manifest and its signature: from the file given, or from the mirror.
std::expected<MirroredManifest, base::Error> takeManifest(Installer& installer, const Mirror& mirror,
                                                          const std::string& manifestFile) {
  if (manifestFile.empty()) {
    const auto login = runtime::RegistryCredentials::MirrorFromEnv(installer.ProcessEnv);
    return FetchBundleManifest(*installer.HTTPClient, mirror, login.Username, login.Password,
                               base::kInstallationVersion);
  }
  MirroredManifest given;
  auto text = base::ReadFile(manifestFile);
  if (!text) return std::unexpected(text.error());
  given.Manifest = std::move(*text);
  given.Reference = manifestFile;
  if (auto signature = base::ReadFile(manifestFile + ".minisig")) given.Signature = std::move(*signature);
  return given;
}

// The image of the bundle's manifest that a section names as `name` and `tag` (a tag pinned
// already, "TAG@DIGEST", counts by its tag): the manifest's references name the source registry,
// the section's may name a mirror an earlier run pinned it to.
const BundleImage* listedImage(const BundleManifest& manifest, const std::string& name, const std::string& tag) {
  const std::string path = "/" + name + ":" + tag;
  for (const auto& image : manifest.Images)
    if (image.Reference.ends_with(path)) return &image;
  return nullptr;
}

// The one image of the manifest named `name`, whatever its tag; none when there is none or more.
const BundleImage* onlyImageNamed(const BundleManifest& manifest, const std::string& name) {
  const BundleImage* found = nullptr;
  const std::string path = "/" + name + ":";
  for (const auto& image : manifest.Images) {
    const auto at = image.Reference.rfind(path);
    if (at == std::string::npos || image.Reference.find('/', at + path.size()) != std::string::npos) continue;
    if (found) return nullptr;
    found = &image;
  }
  return found;
}

// The pins of each image section of `merged` the bundle's manifest lists. A section an earlier run
// pinned and whose tag this run's values (`given`) do not name follows the manifest: the one
// image it lists under that name, whatever its tag (a newer package's, say).
std::expected<void, base::Error> pinImages(const deploy::Values& merged, const deploy::Values& given,
                                           MirrorSource& source) {
  const std::string registry = merged.contains("global") ? merged["global"].value("registry", "") : "";
  const auto deployed = runtime::GetImages(merged);
  std::string pinnedRegistry;
  for (const auto& [key, section] : merged.items()) {
    if (!section.is_object() || !section.contains("image") || !section["image"].is_object()) continue;
    const auto& image = section["image"];
    const std::string name = image.value("name", "");
    std::string tag = image.contains("tag") ? runtime::TagText(image["tag"]) : "";
    const std::string named = registry + "/" + name + ":" + tag;
    const bool pinnedBefore = tag.find('@') != std::string::npos;
    tag = tag.substr(0, tag.find('@'));
    const BundleImage* listed = listedImage(source.Manifest, name, tag);
    const bool tagGiven = given.is_object() && given.contains(key) && given[key].is_object() &&
                          given[key].contains("image") && given[key]["image"].is_object() &&
                          given[key]["image"].contains("tag");
    if (!listed && pinnedBefore && !tagGiven)
      if ((listed = onlyImageNamed(source.Manifest, name)))
        tag = listed->Reference.substr(listed->Reference.rfind(':') + 1);
    if (!listed) {
      if (std::ranges::find(deployed, named) == deployed.end()) continue;
      return std::unexpected(base::Error(fmt::format(
          "The mirror's bundle manifest ({}) does not list the image {}:{}, which the checkpoint needs: push a bundle "
          "made with the same values; the one-time token was not used",
          source.Manifest.Checkpoint, name, tag)));
    }
    auto kept = MirrorRepository(source.Where, listed->Reference);
    if (!kept) return std::unexpected(kept.error());
    // PREFIX/<source host>/<name>: the registry is the part before the name.
    const std::string repository = kept->first;
    pinnedRegistry = source.Where.Host + "/" + repository.substr(0, repository.size() - name.size() - 1);
    source.Pins[key]["image"]["tag"] = tag + "@" + listed->Manifest.Digest;
    source.Rewrites.emplace_back(listed->Reference,
                                 pinnedRegistry + "/" + name + ":" + tag + "@" + listed->Manifest.Digest);
  }
  if (!pinnedRegistry.empty()) source.Pins["global"]["registry"] = pinnedRegistry;
  return {};
}

}  // namespace

std::expected<MirrorSource, base::Error> OpenMirror(Installer& installer, const std::string& to,
                                                    const std::string& manifestFile,
                                                    const deploy::Values& operatorValues, const deploy::Values& given) {
  auto mirror = ParseMirror(to);
  if (!mirror) return std::unexpected(mirror.error());
  MirrorSource source;
  source.Where = *mirror;
  auto taken = takeManifest(installer, source.Where, manifestFile);
  if (!taken) return std::unexpected(taken.error());
  auto refuse = [&](const std::string& why) {
    return std::unexpected(
        base::Error(fmt::format("The bundle manifest {} is refused: {}", taken->Reference, base::EscapeControl(why))));
  };
  auto signer = CheckManifestSigner(installer, taken->Manifest, taken->Signature);
  if (!signer) return refuse(signer.error());
  if (!signer->Warning.empty()) base::LogWarning("{}", signer->Warning);
  source.Signer = std::move(*signer);
  auto manifest = ReadBundleManifest(taken->Manifest);
  if (!manifest) return refuse(manifest.error());
  source.Manifest = std::move(*manifest);
  auto merged = deploy::CoalesceValues(installer.Application->Values, operatorValues);
  if (!merged) return std::unexpected(merged.error());
  if (auto pinned = pinImages(*merged, given, source); !pinned) return std::unexpected(pinned.error());
  // What the station may pull besides: the browsers' images are not the mirror's.
  auto pinnedValues = deploy::CoalesceValues(*merged, source.Pins);
  if (!pinnedValues) return std::unexpected(pinnedValues.error());
  for (const auto& image : ImagesBeforeEnrolment(installer, *pinnedValues))
    if (!image.starts_with(source.Where.Host + "/"))
      return std::unexpected(base::Error(fmt::format(
          "The image {} cannot be taken from the mirror (the browsers' images of webdriver agents are not pinned "
          "from one): a station without webdriver agents is installed with --set webdriver.replicas=0; the "
          "one-time token was not used",
          image)));
  for (const auto& [from, pinned] : source.Rewrites) base::LogInfo("Image {} from the mirror as {}", from, pinned);
  return source;
}

void UseMirror(Installer& installer, const MirrorSource& source) {
  const auto login = runtime::RegistryCredentials::MirrorFromEnv(installer.ProcessEnv);
  installer.UseRegistry("https://" + source.Where.Host, login.Username, login.Password);
}

std::expected<void, base::Error> RecordMirror(Installer& installer, const std::string& to) {
  state::Cache record = installer.Cache->Get();
  if (record.Mirror == to) return {};
  record.Mirror = to;
  return installer.Cache->Update(record);
}

}  // namespace vek::actions
