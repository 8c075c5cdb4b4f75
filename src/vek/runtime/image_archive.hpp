#pragma once
// Images as files and the engine's own record of them: a file's size and SHA-256, an archive
// handed to the engine's load (POST /images/load) as it is made, tags, and what the engine says
// of an image.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/runtime/engine_api.hpp"

namespace vek::runtime {

struct FileDigest {
  std::uint64_t Size = 0;
  std::string SHA256;  // 64 hex digits
};

// The size and SHA-256 of what the open file `fd` holds, read from its start.
std::expected<FileDigest, base::Error> DigestOf(int fd);

// Hands the archive that `reader` makes as it is sent (`size` bytes) to the engine's load; the
// reader's error stops it short (the engine then takes nothing of it), the engine's words when
// it refuses it.
std::expected<void, base::Error> LoadArchive(const EngineAPI& engine, const EngineAPI::BodyReader& reader,
                                             std::uint64_t size);

// Points the tag `reference` ("repository:tag") at the image `id`.
std::expected<void, base::Error> TagImage(const EngineAPI& engine, const std::string& id, const std::string& reference);
// Removes the tag `reference`; its image goes with its last tag, unless a container uses it.
std::expected<void, base::Error> RemoveTag(const EngineAPI& engine, const std::string& reference);

// An image on the engine: its ID and the registry digest it was pulled by ("" for none).
struct ImageFacts {
  std::string ID;
  std::string Digest;               // "sha256:..."
  std::uint64_t Size = 0;           // its layers unpacked, as the engine counts them
  std::vector<std::string> Layers;  // the digests of its layers unpacked (RootFS), in order
};
// Nothing when the engine has no image of that reference, the engine's error otherwise.
std::expected<std::optional<ImageFacts>, base::Error> InspectImage(const EngineAPI& engine,
                                                                   const std::string& reference);

}  // namespace vek::runtime
