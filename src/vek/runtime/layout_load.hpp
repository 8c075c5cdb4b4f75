#pragma once
// Images of an image layout handed to the engine's load with nothing in between: the archive the
// engine loads (its manifest.json naming each image's configuration and layers, and those
// blobs, each once) is made as it is sent, straight from the layout's blobs, every blob checked
// against its digest on the way.

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/base/fd.hpp"
#include "vek/base/sha256.hpp"
#include "vek/runtime/engine_api.hpp"
#include "vek/runtime/oci_layout.hpp"

namespace vek::runtime {

// One image of a layout to load, under the tag the engine gives it.
struct LayoutImage {
  std::string Reference;  // "repository:tag"
  std::string Config;     // the configuration's digest: the image's ID once loaded
  std::uint64_t ConfigSize = 0;
  std::vector<std::pair<std::string, std::uint64_t>> Layers;  // digest and size, in order
};

// The archive's bytes as they go: its parts (a member's header, its bytes, the padding), the
// blobs read from `layout` as they are needed. `skip`: layers left out (the engine has them).
class LayoutArchive {
 public:
  LayoutArchive(const OCILayout& layout, const std::vector<LayoutImage>& images, const std::set<std::string>& skip);
  LayoutArchive(const LayoutArchive&) = delete;
  LayoutArchive& operator=(const LayoutArchive&) = delete;
  std::uint64_t Size() const { return size_; }
  // The next bytes into `buffer`: how many, 0 at the end. A blob whose bytes are not its digest's
  // (or that is shorter or longer) is an error before its last piece goes out.
  std::expected<std::size_t, base::Error> Read(char* buffer, std::size_t room);
  // The engine's load format: [{"Config": ..., "RepoTags": [...], "Layers": [...]}], the paths
  // those of the layout's blobs.
  static std::string LoadManifest(const std::vector<LayoutImage>& images);

 private:
  struct Part {
    std::string Bytes;   // a header, padding or the load manifest
    std::string Digest;  // a blob: read from its file and checked
    std::uint64_t Size = 0;
  };
  std::expected<std::size_t, base::Error> readBlob(Part& part, char* buffer, std::size_t room);

  const OCILayout& layout_;
  std::vector<Part> parts_;
  std::uint64_t size_ = 0;
  std::size_t at_ = 0;        // the part being sent
  std::uint64_t offset_ = 0;  // bytes of it sent
  base::Fd blob_;             // the blob being read
  std::unique_ptr<base::Sha256> hash_;
};

// The layers of `images` that a load may leave out: those every image of them that names one
// has on the engine already, with the same layers below it (as its configuration's diff IDs and
// the engine's images' own tell). An error when the engine's images or a configuration cannot be
// read.
std::expected<std::set<std::string>, base::Error> LayersTheEngineHas(const EngineAPI& engine, const OCILayout& layout,
                                                                     const std::vector<LayoutImage>& images);

// Loads `images` from `layout` into the engine in one archive (LayoutArchive); nothing of it is
// taken when a blob is not what its digest names.
std::expected<void, base::Error> LoadLayout(const EngineAPI& engine, const OCILayout& layout,
                                            const std::vector<LayoutImage>& images,
                                            const std::set<std::string>& skip = {});

}  // namespace vek::runtime
