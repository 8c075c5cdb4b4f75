#pragma once
// Images as files: images saved from the engine into one archive (GET /images/get), what such
// an archive says it holds, read without any engine (the image's ID
// and tags from the archive's own manifest.json), and an archive handed to an engine (POST
// /images/load).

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

// Saves the images `references` into one new archive at `path` (mode 0600; never over anything
// standing there, a link included), hashing it as it is written: the engine writes each layer
// once, however many of the images share it. `onBytes` hears of each piece written. A failure
// removes the file.
std::expected<FileDigest, base::Error> SaveImages(const EngineAPI& engine, const std::vector<std::string>& references,
                                                  const std::filesystem::path& path,
                                                  const std::function<void(std::uint64_t)>& onBytes);

// The size and SHA-256 of what the open file `fd` holds, read from its start.
std::expected<FileDigest, base::Error> DigestOf(int fd);

// One image of an archive, as its manifest.json lists it.
struct ArchivedImage {
  std::string ID;  // "sha256:" and the digest of its configuration
  std::vector<std::string> Tags;
};
// What the archive open at `fd` holds, read from its own manifest.json (a tar archive, as the
// engine saves one); an error when it is no image archive.
std::expected<std::vector<ArchivedImage>, base::Error> ReadArchive(int fd);

// Hands the archive open at `fd` (read from its start, `size` bytes) to the engine, hashing it as
// it is sent: its last piece goes only when the whole has the SHA-256 `sha256`, so that the
// engine never takes bytes that differ from those checked (whoever could write the file
// meanwhile). The engine's words when it refuses it.
std::expected<void, base::Error> LoadImage(const EngineAPI& engine, int fd, std::uint64_t size,
                                           const std::string& sha256);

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
