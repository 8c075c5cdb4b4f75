/*
 * Writes a bundle's manifest as JSON and reads it back, refusing text whose parts contradict each
 * other. ParseBundleManifest fills one BundleManifest in a fixed order, images, then base, then
 * blob totals, because parseBase looks into m.Images and parseBlobs needs both through BlobsOf.
 * BlobsOf settles which blobs a bundle holds itself, for the totals here and for the layout's
 * check alike. The parser's errors start with "it" or "its", so that a caller can put the file's
 * name in front.
 */
#include "vek/actions/bundle_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "vek/base/sha256.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/values.hpp"

namespace vek::actions {

// The index and manifest are not counted: a configuration of 2 bytes with layers of 10 and 30
// gives 42. Layers shared with other images count in each of them, so the images' sizes can add up
// to more than Blobs.Size.
std::uint64_t BundleImage::Size() const {
  std::uint64_t total = ConfigSize;
  for (const auto& layer : Layers) total += layer.Size;
  return total;
}

// Matches by digest alone; a bundle without a base leaves nothing out.
bool LeftOut(const BundleManifest& manifest, const std::string& digest) {
  return manifest.Base &&
         std::ranges::any_of(manifest.Base->Layers, [&](const BundleBlob& layer) { return layer.Digest == digest; });
}

// Each digest once, ordered by kind and not by image: indexes and manifests, then configurations,
// then layers. The first mention gives the size, which is sound only while a digest has one size
// everywhere, as parseImages demands.
std::vector<BundleBlob> BlobsOf(const BundleManifest& manifest) {
  std::vector<BundleBlob> blobs;
  std::set<std::string> seen;
  // Marking the base's layers as seen keeps add from listing them.
  if (manifest.Base)
    for (const auto& layer : manifest.Base->Layers) seen.insert(layer.Digest);
  auto add = [&](const BundleBlob& blob) {
    if (seen.insert(blob.Digest).second) blobs.push_back(blob);
  };
  for (const auto& image : manifest.Images) {
    if (image.Index) add(*image.Index);
    add(image.Manifest);
  }
  for (const auto& image : manifest.Images) add({image.ID, image.ConfigSize});
  for (const auto& image : manifest.Images)
    for (const auto& layer : image.Layers) add(layer);
  return blobs;
}

namespace {

nlohmann::ordered_json blobJSON(const BundleBlob& blob) { return {{"digest", blob.Digest}, {"size", blob.Size}}; }

}  // namespace

// ordered_json writes the keys in the order they were added. "index" and "base" must be left out
// when unset and not written as null, since the parser takes their presence as meaning there is
// one and refuses a null.
std::string ManifestText(const BundleManifest& manifest) {
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  for (const auto& image : manifest.Images) {
    nlohmann::ordered_json entry = {{"reference", image.Reference},
                                    {"id", image.ID},
                                    {"configSize", image.ConfigSize},
                                    {"manifest", blobJSON(image.Manifest)}};
    if (image.Index) entry["index"] = blobJSON(*image.Index);
    entry["layers"] = nlohmann::ordered_json::array();
    for (const auto& layer : image.Layers) entry["layers"].push_back(blobJSON(layer));
    // Derived, and written all the same: parseImage works it out again and refuses a manifest
    // where the two differ.
    entry["size"] = image.Size();
    images.push_back(std::move(entry));
  }
  nlohmann::ordered_json j = {
      {"format", manifest.Format}, {"installer", manifest.Installer}, {"checkpoint", manifest.Checkpoint}};
  if (manifest.Base) {
    nlohmann::ordered_json layers = nlohmann::ordered_json::array();
    for (const auto& layer : manifest.Base->Layers) layers.push_back(blobJSON(layer));
    j["base"] = {{"checkpoint", manifest.Base->Checkpoint}, {"manifest", manifest.Base->Manifest}, {"layers", layers}};
  }
  // Taken as the caller filled them in, not counted here. They must be the totals over BlobsOf, or
  // ParseBundleManifest refuses the text.
  j["blobs"] = {{"count", manifest.Blobs.Count}, {"size", manifest.Blobs.Size}};
  j["images"] = images;
  j["values"] = manifest.Values;
  return j.dump(2) + "\n";
}

namespace {

// The contains test must come first, as indexing a const object by a missing key is undefined. A
// text that EscapeControl would alter holds a control character and is refused. An empty text
// passes, so a caller that needs more checks for itself, as parseImage does for the reference.
std::expected<std::string, base::Error> text(const nlohmann::json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j[key].is_string())
    return std::unexpected(base::Error(fmt::format("{} has no text \"{}\"", where, key)));
  auto value = j[key].get<std::string>();
  if (base::EscapeControl(value) != value)
    return std::unexpected(base::Error(fmt::format("{} has a control character in its \"{}\"", where, key)));
  return value;
}

std::expected<std::uint64_t, base::Error> count(const nlohmann::json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j[key].is_number_unsigned())
    return std::unexpected(base::Error(fmt::format("{} has no number \"{}\"", where, key)));
  return j[key].get<std::uint64_t>();
}

std::expected<BundleBlob, base::Error> parseBlob(const nlohmann::json& j, const std::string& where) {
  if (!j.is_object()) return std::unexpected(base::Error(where + " is no JSON object"));
  auto digest = text(j, "digest", where);
  if (!digest) return std::unexpected(digest.error());
  if (!base::DigestHex(*digest))
    return std::unexpected(base::Error(fmt::format("{} has the digest \"{}\"", where, *digest)));
  auto size = count(j, "size", where);
  if (!size) return std::unexpected(size.error());
  return BundleBlob{*digest, *size};
}

std::expected<std::vector<BundleBlob>, base::Error> parseLayers(const nlohmann::json& entry, const std::string& where) {
  // An empty list is refused for a base too, so an update bundle that leaves out no layer cannot
  // be written with an empty base.
  if (!entry.contains("layers") || !entry["layers"].is_array() || entry["layers"].empty())
    return std::unexpected(base::Error(where + " lists no layers"));
  std::vector<BundleBlob> layers;
  for (const auto& layer : entry["layers"]) {
    // Counted from 1 and nested in the caller's name, as in "its image 2's layer 3".
    auto blob = parseBlob(layer, fmt::format("{}'s layer {}", where, layers.size() + 1));
    if (!blob) return std::unexpected(blob.error());
    layers.push_back(std::move(*blob));
  }
  return layers;
}

std::expected<BundleImage, base::Error> parseImage(const nlohmann::json& entry, const std::string& where) {
  if (!entry.is_object()) return std::unexpected(base::Error(where + " is no JSON object"));
  BundleImage image;
  auto reference = text(entry, "reference", where);
  if (!reference) return std::unexpected(reference.error());
  if (reference->empty()) return std::unexpected(base::Error(where + " has an empty reference"));
  image.Reference = *reference;
  // The configuration is spread over "id" and "configSize"; putting them together as a digest and
  // a size lets parseBlob check them like any other blob. A missing key becomes null, which is
  // neither a text nor a number, and is refused there.
  auto config = parseBlob(
      {{"digest", entry.value("id", nlohmann::json())}, {"size", entry.value("configSize", nlohmann::json())}},
      where + "'s configuration");
  if (!config) return std::unexpected(config.error());
  image.ID = config->Digest;
  image.ConfigSize = config->Size;
  // A missing manifest becomes null, which parseBlob reports as no JSON object.
  auto manifest = parseBlob(entry.value("manifest", nlohmann::json()), where + "'s manifest");
  if (!manifest) return std::unexpected(manifest.error());
  image.Manifest = std::move(*manifest);
  if (entry.contains("index")) {
    auto index = parseBlob(entry["index"], where + "'s index");
    if (!index) return std::unexpected(index.error());
    image.Index = std::move(*index);
  }
  auto layers = parseLayers(entry, where);
  if (!layers) return std::unexpected(layers.error());
  image.Layers = std::move(*layers);
  auto size = count(entry, "size", where);
  if (!size) return std::unexpected(size.error());
  // Catches an entry whose parts were changed without its total, or the other way round.
  if (*size != image.Size())
    return std::unexpected(base::Error(
        fmt::format("{} has the size {}, and its configuration and layers {}", where, *size, image.Size())));
  return image;
}

std::expected<void, base::Error> parseImages(const nlohmann::json& j, BundleManifest& m) {
  if (!j.contains("images") || !j["images"].is_array() || j["images"].empty())
    return std::unexpected(base::Error("it lists no images"));
  // Each reference may stand once, compared as exact text; checkIndex relies on this when it
  // erases the entries it has matched.
  std::set<std::string> references;
  for (const auto& entry : j["images"]) {
    auto image = parseImage(entry, fmt::format("its image {}", m.Images.size() + 1));
    if (!image) return std::unexpected(image.error());
    if (!references.insert(image->Reference).second)
      return std::unexpected(base::Error(fmt::format("it lists {} twice", image->Reference)));
    m.Images.push_back(std::move(*image));
  }
  // A blob is the same bytes wherever it is named: one digest, one size.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& image : m.Images) {
    std::vector<BundleBlob> named = image.Layers;
    named.push_back(image.Manifest);
    named.push_back({image.ID, image.ConfigSize});
    if (image.Index) named.push_back(*image.Index);
    // emplace keeps the first size and returns its place. A digest listed with 100 bytes and later
    // with 120 adds nothing the second time, at->second is still 100, and the manifest is refused.
    // Otherwise the totals would depend on which mention BlobsOf met first.
    for (const auto& blob : named)
      if (auto [at, added] = sizes.emplace(blob.Digest, blob.Size); !added && at->second != blob.Size)
        return std::unexpected(base::Error(fmt::format("it names the blob {} with two sizes", blob.Digest)));
  }
  return {};
}

// The base an update bundle builds on: each layer it leaves out one its images name.
std::expected<void, base::Error> parseBase(const nlohmann::json& j, BundleManifest& m) {
  // No base means a bundle that holds all its layers itself; m.Base stays unset.
  if (!j.contains("base")) return {};
  const auto& entry = j["base"];
  if (!entry.is_object()) return std::unexpected(base::Error("its base is no JSON object"));
  BundleBase base;
  auto checkpoint = text(entry, "checkpoint", "its base");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto manifest = text(entry, "manifest", "its base");
  if (!manifest) return std::unexpected(manifest.error());
  if (!base::DigestHex(*manifest))
    return std::unexpected(base::Error(fmt::format("its base has the manifest \"{}\"", *manifest)));
  base.Checkpoint = *checkpoint;
  base.Manifest = *manifest;
  auto layers = parseLayers(entry, "its base");
  if (!layers) return std::unexpected(layers.error());
  // BlobsOf drops whatever digest the base lists. Demanding that each is a layer of some image
  // keeps one that no image lists as a layer, such as a manifest's, from slipping out of the check
  // of the files.
  for (const auto& layer : *layers)
    if (std::ranges::none_of(m.Images, [&](const BundleImage& image) {
          return std::ranges::find(image.Layers, layer) != image.Layers.end();
        }))
      return std::unexpected(
          base::Error(fmt::format("its base leaves out the layer {}, which none of its images names", layer.Digest)));
  base.Layers = std::move(*layers);
  // Set only once the whole entry has passed.
  m.Base = std::move(base);
  return {};
}

std::expected<void, base::Error> parseBlobs(const nlohmann::json& j, BundleManifest& m) {
  if (!j.contains("blobs") || !j["blobs"].is_object()) return std::unexpected(base::Error("it has no \"blobs\""));
  auto blobCount = count(j["blobs"], "count", "its blobs");
  if (!blobCount) return std::unexpected(blobCount.error());
  auto blobSize = count(j["blobs"], "size", "its blobs");
  if (!blobSize) return std::unexpected(blobSize.error());
  m.Blobs = {*blobCount, *blobSize};
  // Counted again from the parsed parts, so images and base must be in `m` by now. Two images with
  // configurations of 2 and 3 bytes, manifests of 1 byte each and one shared layer of 10 give 5
  // blobs of 17 bytes; with that layer in the base, 4 blobs of 7.
  BundleBlobs named;
  for (const auto& blob : BlobsOf(m)) named.Count++, named.Size += blob.Size;
  if (named.Count != m.Blobs.Count || named.Size != m.Blobs.Size)
    return std::unexpected(base::Error(fmt::format("it says it has {} blobs of {} bytes, and its images name {} of {}",
                                                   m.Blobs.Count, m.Blobs.Size, named.Count, named.Size)));
  return {};
}

}  // namespace

std::expected<BundleManifest, base::Error> ParseBundleManifest(std::string_view textIn) {
  auto j = nlohmann::json::parse(textIn, nullptr, false);
  if (!j.is_object()) return std::unexpected(base::Error("it is no JSON object"));
  BundleManifest m;
  // Tested before the other fields, so that a bundle of another format is reported as such and not
  // as lacking some field.
  if (!j.contains("format") || !j["format"].is_number_integer() || j["format"].get<int>() != kBundleFormat)
    return std::unexpected(
        base::Error(fmt::format("its format is not {}, the one this installer reads", kBundleFormat)));
  auto installer = text(j, "installer", "it");
  if (!installer) return std::unexpected(installer.error());
  auto checkpoint = text(j, "checkpoint", "it");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  m.Installer = *installer;
  m.Checkpoint = *checkpoint;
  if (auto images = parseImages(j, m); !images) return std::unexpected(images.error());
  if (auto base = parseBase(j, m); !base) return std::unexpected(base.error());
  if (auto blobs = parseBlobs(j, m); !blobs) return std::unexpected(blobs.error());
  if (!j.contains("values") || !j["values"].is_object()) return std::unexpected(base::Error("it has no values"));
  // Everything after this walks the tree recursively.
  if (auto fits = deploy::CheckDepth(j["values"]); !fits)
    return std::unexpected(base::Error("its values: " + fits.error().Text()));
  m.Values = j["values"];
  return m;
}

}  // namespace vek::actions
