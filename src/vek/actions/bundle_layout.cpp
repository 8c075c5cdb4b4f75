/*
 * Compares a bundle's folder with its parsed manifest, from the outer files inward: the layout's
 * version, index.json, each image's manifest and index, then the remaining blobs. The reading goes
 * through BundleFolder, so its rules on links and owners hold for the files opened here. checkBlob
 * ties a name, a size and bytes together, and the JSON of a manifest or index is parsed only after
 * its digest matched. The first failure ends the check.
 */
#include "vek/actions/bundle_layout.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "vek/base/sha256.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/oci_layout.hpp"
#include "vek/service/registry_manifests.hpp"

namespace vek::actions {
namespace {

// For messages only: it gives the path from the bundle's top, while checkBlob opens the bare hex
// name in the sha256 folder. A malformed digest leaves the name empty.
std::string blobFile(const std::string& digest) { return "blobs/sha256/" + base::DigestHex(digest).value_or(""); }

std::expected<void, std::string> checkLayoutFile(const BundleFolder& folder) {
  auto text = folder.ReadText("oci-layout", false);
  if (!text) return std::unexpected(text.error());
  // With exceptions off, broken JSON gives a discarded value, which is no object, so the next test
  // refuses it too.
  auto j = nlohmann::json::parse(**text, nullptr, false);
  if (!j.is_object() || j.value("imageLayoutVersion", "") != "1.0.0")
    return std::unexpected(std::string("oci-layout does not say it is an image layout of version 1.0.0"));
  return {};
}

// index.json: each listed reference once, with its manifest, and nothing else.
std::expected<void, std::string> checkIndex(const BundleFolder& folder, const BundleManifest& manifest) {
  auto text = folder.ReadText("index.json", false);
  if (!text) return std::unexpected(text.error());
  auto entries = runtime::OCILayout::ParseIndex(**text, "index.json");
  if (!entries) return std::unexpected(entries.error().Text());
  // Matched entries are erased, so what is left at the end is unlisted: an index naming A, B and C
  // against a manifest listing A and B leaves C. This needs distinct references in the manifest,
  // which ParseBundleManifest ensures; a repeated one would not be found the second time.
  std::map<std::string, BundleBlob> named;
  for (const auto& entry : *entries)
    if (!named.emplace(entry.Reference, BundleBlob{entry.Digest, entry.Size}).second)
      return std::unexpected(fmt::format("index.json names {} twice", entry.Reference));
  for (const auto& image : manifest.Images) {
    auto found = named.find(image.Reference);
    if (found == named.end())
      return std::unexpected(fmt::format("index.json does not name {}, which the manifest lists", image.Reference));
    if (found->second != image.Manifest)
      return std::unexpected(fmt::format("index.json names {} as the manifest {}, and the bundle's manifest says {}",
                                         image.Reference, found->second.Digest, image.Manifest.Digest));
    named.erase(found);
  }
  if (!named.empty())
    return std::unexpected(
        fmt::format("index.json names {}, which the bundle's manifest does not list", named.begin()->first));
  return {};
}

// A blob's file, of its size and digest; its bytes when `keep` (a manifest).
std::expected<std::string, std::string> checkBlob(const BundleFolder& blobs, const BundleBlob& blob, bool keep) {
  const std::string file = blobFile(blob.Digest);
  // Kept bytes are held in memory, so the listed size is capped at 16 << 20 = 16777216 bytes
  // before the file is opened. Layers and configurations are only hashed and have no such cap.
  if (keep && blob.Size > kBundleTextLimit)
    return std::unexpected(fmt::format("{} is listed with {} bytes, more than a manifest may have", file, blob.Size));
  // The digest must be well formed, since DigestHex is dereferenced unchecked; ParseBundleManifest
  // refuses any other. With the listed size as the limit, a longer file fails here and a shorter
  // one at the size test below.
  auto fd = blobs.OpenFile(*base::DigestHex(blob.Digest), blob.Size);
  if (!fd) return std::unexpected(fmt::format("{}: {}", file, fd.error()));
  auto digest = runtime::DigestOf(fd->Get());
  if (!digest) return std::unexpected(fmt::format("{} cannot be read: {}", file, digest.error().Text()));
  if (digest->Size != blob.Size)
    return std::unexpected(fmt::format("{} has {} bytes, and the manifest says {}", file, digest->Size, blob.Size));
  if ("sha256:" + digest->SHA256 != blob.Digest)
    return std::unexpected(fmt::format("{} has the SHA-256 {}, which is not its name", file, digest->SHA256));
  if (!keep) return std::string();
  // Read from the descriptor that was just hashed, so replacing the name in the folder in between
  // has no effect.
  std::string bytes(blob.Size, '\0');
  if (::pread(fd->Get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    return std::unexpected(fmt::format("{} cannot be read", file));
  return bytes;
}

// The image manifest's own list of the configuration and layers against the bundle's, and the
// index's naming of the manifest.
std::expected<void, std::string> checkImage(const BundleFolder& blobs, const BundleImage& image) {
  auto body = checkBlob(blobs, image.Manifest, true);
  if (!body) return std::unexpected(body.error());
  service::FetchedImage listed;
  if (auto read = service::ReadImageManifest(*body, listed); !read)
    return std::unexpected(fmt::format("{}, the manifest of {}: {}", blobFile(image.Manifest.Digest), image.Reference,
                                       read.error().Text()));
  std::vector<BundleBlob> layers;
  for (const auto& [digest, size] : listed.Layers) layers.push_back({digest, size});
  // The layers are compared as lists, so the same layers in another order are refused too.
  if (listed.Config != image.ID || listed.ConfigSize != image.ConfigSize || layers != image.Layers)
    return std::unexpected(fmt::format("{}, the manifest of {}, names other blobs than the bundle's manifest lists",
                                       blobFile(image.Manifest.Digest), image.Reference));
  if (!image.Index) return {};
  auto index = checkBlob(blobs, *image.Index, true);
  if (!index) return std::unexpected(index.error());
  auto j = nlohmann::json::parse(*index, nullptr, false);
  // One match is enough, because an index may also name manifests for other platforms, which the
  // bundle does not hold.
  const bool names = j.is_object() && j.contains("manifests") && j["manifests"].is_array() &&
                     std::ranges::any_of(j["manifests"], [&](const nlohmann::json& m) {
                       return m.is_object() && m.value("digest", "") == image.Manifest.Digest;
                     });
  if (!names)
    return std::unexpected(fmt::format("{}, the index of {}, does not name its manifest {}",
                                       blobFile(image.Index->Digest), image.Reference, image.Manifest.Digest));
  return {};
}

}  // namespace

std::expected<void, std::string> CheckBundleLayout(const BundleFolder& folder, const BundleManifest& manifest) {
  if (auto layout = checkLayoutFile(folder); !layout) return layout;
  if (auto index = checkIndex(folder, manifest); !index) return index;
  auto top = folder.Folder("blobs");
  if (!top) return std::unexpected(top.error());
  auto blobs = top->Folder("sha256");
  if (!blobs) return std::unexpected("blobs/" + blobs.error());
  // The digests that checkImage has hashed already, so that the last loop does not read those
  // files a second time.
  std::set<std::string> manifests;
  for (const auto& image : manifest.Images) {
    if (auto checked = checkImage(*blobs, image); !checked) return checked;
    manifests.insert(image.Manifest.Digest);
    if (image.Index) manifests.insert(image.Index->Digest);
  }
  // BlobsOf leaves out the base's layers, so an update bundle is not refused for lacking them;
  // nothing here checks that the base holds them.
  for (const auto& blob : BlobsOf(manifest))
    if (!manifests.contains(blob.Digest))
      if (auto checked = checkBlob(*blobs, blob, false); !checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace vek::actions
