#pragma once
// The offline bundle's manifest: the format of manifest.json, which names each image the bundle's
// image layout holds (its reference, the registry's manifest and index digests, its
// configuration, whose digest is the image's ID, and its compressed layers, each with its size),
// the blobs of the whole, the versions, and the values the bundle was made with, every secret
// masked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::actions {

inline constexpr const char* kBundleManifestName = "manifest.json";
inline constexpr int kBundleFormat = 3;

// A blob of the layout: "sha256:..." and its bytes.
struct BundleBlob {
  std::string Digest;
  std::uint64_t Size = 0;
  bool operator==(const BundleBlob&) const = default;
};

struct BundleImage {
  std::string Reference;  // as the deployment names it
  std::string ID;         // the configuration's digest: the image's ID on an engine
  std::uint64_t ConfigSize = 0;
  BundleBlob Manifest;              // the image manifest for the platform, as the registry holds it
  std::optional<BundleBlob> Index;  // the index the reference names, when it names one
  std::vector<BundleBlob> Layers;   // compressed, in order
  // The registry digest the reference was fetched by: the index's, else the manifest's.
  const std::string& Digest() const { return Index ? Index->Digest : Manifest.Digest; }
  // Its configuration and layers, as a registry sends them.
  std::uint64_t Size() const;
};

// Every blob of the layout, each once, however many images share it.
struct BundleBlobs {
  std::uint64_t Count = 0;
  std::uint64_t Size = 0;
};

// What an update bundle (bundle create --since) builds on: the bundle whose layers it leaves out.
struct BundleBase {
  std::string Checkpoint;          // that bundle's
  std::string Manifest;            // "sha256:" and the SHA-256 of that bundle's manifest.json
  std::vector<BundleBlob> Layers;  // the layers of this bundle's images it leaves out
};

struct BundleManifest {
  int Format = kBundleFormat;
  std::string Installer;   // the installer that made it
  std::string Checkpoint;  // the checkpoint version whose images it holds
  std::optional<BundleBase> Base;
  BundleBlobs Blobs;  // those its layout holds
  std::vector<BundleImage> Images;
  deploy::Values Values;  // the values it was made with, every secret masked
};

// The blobs `manifest`'s images name, each once, in the order they are first named (manifests,
// configurations, layers), but for the layers its base holds: those its layout holds.
std::vector<BundleBlob> BlobsOf(const BundleManifest& manifest);
// Whether the layer `digest` is one the manifest's base holds and its layout leaves out.
bool LeftOut(const BundleManifest& manifest, const std::string& digest);

std::string ManifestText(const BundleManifest& manifest);
// Reads a manifest strictly: every field there with its kind, every digest a SHA-256 one, no
// image twice, the blobs of the whole as its images name them.
std::expected<BundleManifest, base::Error> ParseBundleManifest(std::string_view text);

}  // namespace vek::actions
