/*
 * Keeps images in a folder where a blob's file name is its own SHA-256, so what is on disk can be
 * checked against its name at any time. Open makes or checks the folder and hands out the
 * OCILayout, whose one field is the root path; the rest of the state is on disk. Put streams a
 * blob through a hash into a partial file and renames it into place once size and digest agree,
 * and PutBytes goes through it. WriteIndex and ReadIndex carry the list of manifests to and from
 * index.json without looking for the blobs it names, so the blobs are to be put first.
 */
#include "vek/runtime/oci_layout.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vek/base/fd.hpp"
#include "vek/base/files.hpp"
#include "vek/base/sha256.hpp"
#include "vek/runtime/image_archive.hpp"

namespace vek::runtime {
namespace {

constexpr const char* kLayoutFile = "oci-layout";
constexpr const char* kLayoutText = R"({"imageLayoutVersion":"1.0.0"})";
constexpr const char* kIndexMediaType = "application/vnd.oci.image.index.v1+json";

// `error` is the errno value the caller read at the failed call, before formatting or a cleanup
// could overwrite it.
base::Error layoutError(const std::filesystem::path& path, const char* what, int error) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

// Makes one level; the parent must exist. EEXIST also comes for a file or a link of that name, so
// lstat decides: a link is refused even when it leads to a folder. A folder that was there keeps
// its mode.
std::expected<void, base::Error> makeLayoutFolder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(layoutError(path, "stat", errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(base::Error(path.string() + " is not a folder"));
    return {};
  }
  return std::unexpected(layoutError(path, "mkdir", errno));
}

// The size and SHA-256 of the regular file at `path` (never through a link); nothing when it is
// not there.
std::expected<std::optional<FileDigest>, base::Error> digestOfBlobFile(const std::filesystem::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    // Absence is an answer, not an error. A link at this place fails with another errno because of
    // O_NOFOLLOW and is reported.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(layoutError(path, "open", errno));
  }
  auto digest = DigestOf(fd.Get());
  if (!digest) return std::unexpected(base::Error::Wrap(path.string(), digest.error()));
  return *digest;
}

}  // namespace

std::expected<OCILayout, base::Error> OCILayout::Open(const std::filesystem::path& root) {
  // Parents come first, since mkdir makes one level at a time.
  for (const auto& folder : {root, root / "blobs", root / "blobs" / "sha256"})
    if (auto made = makeLayoutFolder(folder); !made) return std::unexpected(made.error());
  const auto marker = root / kLayoutFile;
  // A folder without the marker becomes a layout here, whatever else lies in it.
  if (base::FolderOrFileExists(marker.string())) {
    auto text = base::ReadFile(marker.string());
    if (!text) return std::unexpected(text.error());
    // With exceptions off, text that is no JSON gives a discarded value, which is_object turns
    // away.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object() || parsed.value("imageLayoutVersion", "") != "1.0.0")
      return std::unexpected(base::Error(marker.string() + " does not say it is an image layout of version 1.0.0"));
  } else if (auto written = base::WriteFile(marker.string(), kLayoutText, 0600); !written) {
    return std::unexpected(written.error());
  }
  return OCILayout(root);
}

std::expected<std::filesystem::path, base::Error> OCILayout::BlobPath(const std::string& digest) const {
  auto hex = base::DigestHex(digest);
  if (!hex) return std::unexpected(base::Error(fmt::format("{} is no SHA-256 digest", digest)));
  return root_ / "blobs" / "sha256" / *hex;
}

std::expected<bool, base::Error> OCILayout::Holds(const std::string& digest, std::uint64_t size) const {
  auto path = BlobPath(digest);
  if (!path) return std::unexpected(path.error());
  auto found = digestOfBlobFile(*path);
  if (!found) return std::unexpected(found.error());
  // A damaged or cut blob is "not held" rather than an error, so Put fetches it again and its
  // rename replaces the bad file.
  return *found && (*found)->Size == size && "sha256:" + (*found)->SHA256 == digest;
}

std::expected<bool, base::Error> OCILayout::Put(const std::string& digest, std::uint64_t size, const BlobFetch& fetch) {
  auto path = BlobPath(digest);
  if (!path) return std::unexpected(path.error());
  auto held = Holds(digest, size);
  if (!held) return std::unexpected(held.error());
  // False says that nothing was fetched, not that something failed.
  if (*held) return false;
  // A partial file a killed run left is written again from its start.
  const std::filesystem::path partial = path->string() + ".partial";
  ::unlink(partial.c_str());
  // After the unlink, O_EXCL makes sure that the file written is a new one.
  base::Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return std::unexpected(layoutError(partial, "create", errno));
  base::Sha256 hash;
  std::uint64_t written = 0;
  std::optional<base::Error> refused;
  auto fetched = fetch([&](std::string_view piece) {
    // Checked before writing: with a size of 10 and 8 bytes written, a piece of 2 passes and a
    // piece of 3 is refused, so the partial file never outgrows the size.
    if (written + piece.size() > size) {
      refused = base::Error(fmt::format("the blob {} is longer than its {} bytes", digest, size));
      return false;
    }
    if (!base::WriteAll(fd.Get(), piece)) {
      refused = layoutError(partial, "write", errno);
      return false;
    }
    hash.Update(piece);
    written += piece.size();
    return true;
  });
  auto failed = [&](base::Error e) {
    ::unlink(partial.c_str());
    return std::unexpected(std::move(e));
  };
  // The sink's own reason goes first, since the fetch's error may merely say that it was stopped.
  if (refused) return failed(*refused);
  if (!fetched) return failed(fetched.error());
  const std::string got = "sha256:" + hash.HexDigest();
  if (written != size || got != digest)
    return failed(base::Error(
        fmt::format("the blob {} arrived as {} bytes with the digest {}, not {} bytes", digest, written, got, size)));
  // The bytes must be on disk before the rename, or a crash could leave the final name on an
  // incomplete blob.
  if (::fsync(fd.Get()) != 0 || fd.Reset() != 0) return failed(layoutError(partial, "sync", errno));
  if (::rename(partial.c_str(), path->c_str()) != 0) return failed(layoutError(*path, "rename", errno));
  return true;
}

std::expected<void, base::Error> OCILayout::PutBytes(const std::string& digest, std::string_view bytes) {
  // The sink runs inside Put, so the view stays valid. The text "refused" is never shown, because
  // Put reports the sink's reason before the fetch's error.
  auto put = Put(digest, bytes.size(), [bytes](const BlobSink& sink) -> std::expected<void, base::Error> {
    if (!sink(bytes)) return std::unexpected(base::Error("refused"));
    return {};
  });
  if (!put) return std::unexpected(put.error());
  return {};
}

std::expected<void, base::Error> OCILayout::WriteIndex(const std::vector<LayoutEntry>& entries) const {
  // Entries keep their order, and duplicates stay; no entries give an empty list, which ParseIndex
  // accepts.
  nlohmann::ordered_json manifests = nlohmann::ordered_json::array();
  for (const auto& entry : entries)
    manifests.push_back({{"mediaType", entry.MediaType},
                         {"digest", entry.Digest},
                         {"size", entry.Size},
                         {"annotations", {{kOCIRefName, entry.Reference}}}});
  nlohmann::ordered_json index = {{"schemaVersion", 2}, {"mediaType", kIndexMediaType}, {"manifests", manifests}};
  return base::WriteFile((root_ / "index.json").string(), index.dump(), 0600);
}

std::expected<std::vector<LayoutEntry>, base::Error> OCILayout::ReadIndex() const {
  const std::string file = (root_ / "index.json").string();
  auto text = base::ReadFile(file);
  if (!text) return std::unexpected(text.error());
  return ParseIndex(*text, file);
}

std::expected<std::vector<LayoutEntry>, base::Error> OCILayout::ParseIndex(std::string_view text,
                                                                           const std::string& file) {
  auto index = nlohmann::json::parse(text, nullptr, false);
  if (!index.is_object() || !index.contains("manifests") || !index["manifests"].is_array())
    return std::unexpected(base::Error(file + " is no image index"));
  std::vector<LayoutEntry> entries;
  for (const auto& m : index["manifests"]) {
    // One bad entry fails the whole index instead of being skipped. A size of -1 or 5.0 is not an
    // unsigned number and is refused.
    if (!m.is_object() || !m.contains("digest") || !m["digest"].is_string() || !m.contains("size") ||
        !m["size"].is_number_unsigned() || !base::DigestHex(m["digest"].get<std::string>()))
      return std::unexpected(base::Error(file + " names a manifest without a SHA-256 digest and size"));
    LayoutEntry entry{m.value("mediaType", ""), m["digest"].get<std::string>(), m["size"].get<std::uint64_t>(), ""};
    // A manifest without the annotation is kept with an empty reference.
    if (m.contains("annotations") && m["annotations"].is_object())
      entry.Reference = m["annotations"].value(kOCIRefName, "");
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vek::runtime
