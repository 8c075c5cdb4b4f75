#pragma once
// The offline bundle's manifest: the format of manifest.json, which names the one archive of the
// images (its size and SHA-256), each image's reference, ID, registry digest and size, the
// versions, and the values the bundle was made with, every secret masked.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::actions {

inline constexpr const char* kBundleManifestName = "manifest.json";
inline constexpr const char* kBundleArchiveName = "images.tar";
inline constexpr int kBundleFormat = 2;

struct BundleImage {
  std::string Reference;   // as the deployment names it
  std::string ID;          // "sha256:..." on the engine that saved it
  std::string Digest;      // the registry digest it was pulled by, "sha256:..."
  std::uint64_t Size = 0;  // its layers unpacked, as the engine that saved it counted them
};

// The one archive of every image (GET /images/get with all their names).
struct BundleArchive {
  std::string File;  // its name in the bundle's folder
  std::uint64_t Size = 0;
  std::string SHA256;  // 64 hex digits
};

struct BundleManifest {
  int Format = kBundleFormat;
  std::string Installer;   // the installer that made it
  std::string Checkpoint;  // the checkpoint version whose images it holds
  BundleArchive Archive;
  std::vector<BundleImage> Images;
  deploy::Values Values;  // the values it was made with, every secret masked
};

std::string ManifestText(const BundleManifest& manifest);
// Reads a manifest strictly: every field there with its kind, an archive name that stays inside
// the folder, no image twice.
std::expected<BundleManifest, base::Error> ParseBundleManifest(std::string_view text);

}  // namespace vek::actions
