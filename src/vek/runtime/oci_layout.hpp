#pragma once
// Images as a registry holds them, in a folder: an OCI image layout ("oci-layout", "index.json"
// naming each image's manifest under its reference, and every blob once under
// "blobs/sha256/<hex>"), each blob written byte for byte as the registry sent it and kept only
// when its SHA-256 is the one it is named by.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek/base/error.hpp"

namespace vek::runtime {

inline constexpr const char* kOCIRefName = "org.opencontainers.image.ref.name";

// A manifest (an image's or an index) that index.json names, under the reference it is known by.
struct LayoutEntry {
  std::string MediaType;
  std::string Digest;  // "sha256:..."
  std::uint64_t Size = 0;
  std::string Reference;  // "registry/repository:tag", the annotation org.opencontainers.image.ref.name
};

// Where a blob's bytes go as they arrive; false: the writer refused them (the fetch ends).
using BlobSink = std::function<bool(std::string_view piece)>;
// Fetches one blob, handing its bytes to the sink; its error is the fetch's.
using BlobFetch = std::function<std::expected<void, base::Error>(const BlobSink& sink)>;

class OCILayout {
 public:
  // The layout at `root`, made (folders 0700, files 0600) where it is not there yet; one that is
  // there must say it is a layout of version 1.0.0.
  static std::expected<OCILayout, base::Error> Open(const std::filesystem::path& root);

  const std::filesystem::path& Root() const { return root_; }
  // "blobs/sha256/<hex>" under the root; `digest` must be "sha256:" and 64 lower-case hex digits.
  std::expected<std::filesystem::path, base::Error> BlobPath(const std::string& digest) const;
  // Whether the blob is there whole: `size` bytes whose SHA-256 is its digest (read through).
  std::expected<bool, base::Error> Holds(const std::string& digest, std::uint64_t size) const;
  // Writes the blob `digest` of `size` bytes from `fetch` into a partial file beside its place,
  // hashing it as it arrives; it takes its name only when its size and digest are right (a
  // longer one is refused as it arrives). One that is there whole is kept and nothing is
  // fetched: the result says whether the blob was fetched.
  std::expected<bool, base::Error> Put(const std::string& digest, std::uint64_t size, const BlobFetch& fetch);
  // Put for bytes already in hand (a manifest).
  std::expected<void, base::Error> PutBytes(const std::string& digest, std::string_view bytes);
  // Writes index.json naming `entries`, in one durable replace.
  std::expected<void, base::Error> WriteIndex(const std::vector<LayoutEntry>& entries) const;
  // What index.json names; an error when it does not read as a layout's index.
  std::expected<std::vector<LayoutEntry>, base::Error> ReadIndex() const;
  // An index.json's text (`file` names it in the error), as ReadIndex reads it.
  static std::expected<std::vector<LayoutEntry>, base::Error> ParseIndex(std::string_view text,
                                                                         const std::string& file);

 private:
  explicit OCILayout(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace vek::runtime
