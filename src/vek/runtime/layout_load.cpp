/*
 * Turns images of a layout into the tar stream the engine loads, without holding blobs in memory.
 * The constructor lays the archive out as a list of parts and adds up its exact size, which the
 * upload must state before the first byte; Read then walks that list once, front to back, and
 * leaves blob parts to readBlob, which opens, hashes and checks one file at a time. Both share the
 * position in at_ and offset_. LayersTheEngineHas can be asked beforehand for the layers to skip.
 */
#include "vek/runtime/layout_load.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vek/base/files.hpp"
#include "vek/runtime/image_archive.hpp"

namespace vek::runtime {
namespace {

constexpr std::size_t kBlock = 512;

std::string blobName(const std::string& digest) { return "blobs/sha256/" + base::DigestHex(digest).value_or(""); }

// A ustar header of a regular file `name` (at most 100 bytes) of `size` bytes; a size past the
// eleven octal digits is written in base 256, as GNU tar and the engine read it.
std::string tarHeader(const std::string& name, std::uint64_t size) {
  // Starting from zeros supplies the NUL that ends each text field and leaves the unused fields
  // empty.
  std::string h(kBlock, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  // Eleven octal digits hold 33 bits, so sizes below 8 GiB go here.
  if (size < (std::uint64_t{1} << 33)) {
    auto octal = fmt::format("{:011o}", size);
    std::memcpy(h.data() + 124, octal.data(), 11);
  } else {
    // The high bit of the first byte marks base 256, the number following with its highest byte
    // first. For exactly 8 GiB, i = 4 puts a 2 into h[131] and the other number bytes stay 0.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The checksum is taken over the header with its own field as eight spaces, so this comes after
  // all other fields are set. The sum is at most 512 * 255 = 130560, which fits six octal digits;
  // a NUL and the last of the spaces follow them.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  auto checksum = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, checksum.data(), 6);
  h[154] = '\0';
  return h;
}

// Zero bytes up to the next block: 1000 bytes need 24, while 1024 need none, which the outer
// remainder turns from 512 into 0.
std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

// Names every layer of each image, in order, including those the archive leaves out: the engine
// needs the full list to put the image together.
std::string LayoutArchive::LoadManifest(const std::vector<LayoutImage>& images) {
  nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
  for (const auto& image : images) {
    nlohmann::ordered_json layers = nlohmann::ordered_json::array();
    for (const auto& [digest, size] : image.Layers) layers.push_back(blobName(digest));
    manifest.push_back({{"Config", blobName(image.Config)}, {"RepoTags", {image.Reference}}, {"Layers", layers}});
  }
  return manifest.dump();
}

// Keeps a reference to the layout, which must outlive the archive. Each member is a header, its
// bytes and its padding, so a blob of 1000 bytes adds 512 + 1000 + 24 = 1536 to the size.
LayoutArchive::LayoutArchive(const OCILayout& layout, const std::vector<LayoutImage>& images,
                             const std::set<std::string>& skip)
    : layout_(layout) {
  // Empty Bytes mark a part as a blob, here and in Read.
  auto add = [this](Part part) {
    size_ += part.Bytes.empty() ? part.Size : part.Bytes.size();
    parts_.push_back(std::move(part));
  };
  auto member = [&](const std::string& name, std::uint64_t size) { add({tarHeader(name, size), "", 0}); };
  const std::string manifest = LoadManifest(images);
  member("manifest.json", manifest.size());
  // The header states the manifest's own length; the padding is sent along but not counted there.
  add({manifest + std::string(padding(manifest.size()), '\0'), "", 0});
  std::set<std::string> sent;
  auto blob = [&](const std::string& digest, std::uint64_t size) {
    // Images often share layers, and one copy serves them all.
    if (!sent.insert(digest).second) return;
    member(blobName(digest), size);
    if (size > 0) add({"", digest, size});
    if (padding(size) > 0) add({std::string(padding(size), '\0'), "", 0});
  };
  for (const auto& image : images) {
    blob(image.Config, image.ConfigSize);
    // The skip set applies to layers; configurations are sent regardless.
    for (const auto& [digest, size] : image.Layers)
      if (!skip.contains(digest)) blob(digest, size);
  }
  // Two zero blocks end a tar archive.
  add({std::string(2 * kBlock, '\0'), "", 0});
}

// Gives the next piece of the current blob. The file and its hash stay open between calls; Read
// moves offset_ on after each one, so here it still counts the bytes before this piece.
std::expected<std::size_t, base::Error> LayoutArchive::readBlob(Part& part, char* buffer, std::size_t room) {
  if (!blob_.Valid()) {
    auto path = layout_.BlobPath(part.Digest);
    if (!path) return std::unexpected(path.error());
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
    // from blocking the open until a writer comes; fstat then turns away whatever is not a regular
    // file.
    blob_ = base::Fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!blob_.Valid())
      return std::unexpected(
          base::Error(fmt::format("the blob {} cannot be read: {}", part.Digest, std::strerror(errno))));
    struct stat st {};
    if (::fstat(blob_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      // Closed again, as a valid descriptor would make a further call take the file for checked
      // and skip this test.
      blob_.Reset();
      return std::unexpected(base::Error(fmt::format("the blob {} is no file", part.Digest)));
    }
    hash_ = std::make_unique<base::Sha256>();
  }
  // Never past the stated size, or the bytes would run into the next member's place in the
  // archive.
  room = static_cast<std::size_t>(std::min<std::uint64_t>(room, part.Size - offset_));
  ssize_t n;
  do n = ::read(blob_.Get(), buffer, room);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return std::unexpected(
        base::Error(fmt::format("the blob {} cannot be read: {}", part.Digest, std::strerror(errno))));
  if (n == 0)
    return std::unexpected(
        base::Error(fmt::format("the blob {} is shorter than its {} bytes", part.Digest, part.Size)));
  hash_->Update(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (offset_ + static_cast<std::uint64_t>(n) == part.Size) {
    // Its last piece goes only when the whole is what its digest names.
    char extra;
    // One more byte tells a file that has grown: with a stated size of 10 and 11 bytes on disk,
    // the hash covers the first 10 and this read finds the eleventh.
    const bool longer = ::read(blob_.Get(), &extra, 1) > 0;
    const std::string got = "sha256:" + hash_->HexDigest();
    blob_.Reset();
    if (longer || got != part.Digest)
      return std::unexpected(
          base::Error(fmt::format("the blob {} is not what its digest names ({}): nothing of it was loaded",
                                  part.Digest, longer ? "it is longer than its size" : "its bytes hash to " + got)));
  }
  return static_cast<std::size_t>(n);
}

// One call serves at most one part, so it may give less than room before the end; callers go on
// until 0. room must be above zero, since 0 means the end. With room for 600, a blob of 1000 bytes
// can come as 600, 400 and then its 24 bytes of padding.
std::expected<std::size_t, base::Error> LayoutArchive::Read(char* buffer, std::size_t room) {
  while (at_ < parts_.size()) {
    Part& part = parts_[at_];
    const std::uint64_t length = part.Bytes.empty() ? part.Size : part.Bytes.size();
    if (offset_ == length) {
      ++at_;
      offset_ = 0;
      continue;
    }
    std::size_t n = 0;
    if (part.Bytes.empty()) {
      auto read = readBlob(part, buffer, room);
      if (!read) return std::unexpected(read.error());
      n = *read;
    } else {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(room, length - offset_));
      std::memcpy(buffer, part.Bytes.data() + offset_, n);
    }
    offset_ += n;
    return n;
  }
  return 0;
}

namespace {

// Each prefix of an image's layers (its diff IDs, the lowest first), as one text: a layer of an
// image is on the engine when the engine has the same layers up to it.
std::vector<std::string> layerChains(const std::vector<std::string>& diffIDs) {
  std::vector<std::string> chains;
  std::string chain;
  // Layers a and b give "a " and "a b ". The space after each ID keeps neighbours apart, and
  // push_back stores a copy of the chain as it stands.
  for (const auto& id : diffIDs) chains.push_back(chain += id + " ");
  return chains;
}

// A configuration that is not JSON or has no diff IDs gives an empty list, not an error; its
// layers then count as missing and are sent.
std::expected<std::vector<std::string>, base::Error> configDiffIDs(const OCILayout& layout, const std::string& config) {
  auto path = layout.BlobPath(config);
  if (!path) return std::unexpected(path.error());
  auto text = base::ReadFile(path->string());
  if (!text) return std::unexpected(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::string> ids;
  if (j.is_object() && j.contains("rootfs") && j["rootfs"].is_object() && j["rootfs"].contains("diff_ids") &&
      j["rootfs"]["diff_ids"].is_array())
    for (const auto& id : j["rootfs"]["diff_ids"])
      if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

}  // namespace

// Compares chains, not single layers, because the engine identifies a stored layer together with
// those below it.
std::expected<std::set<std::string>, base::Error> LayersTheEngineHas(const EngineAPI& engine, const OCILayout& layout,
                                                                     const std::vector<LayoutImage>& images) {
  auto listed = engine.Do("GET", "/images/json?all=1");
  if (!listed) return std::unexpected(listed.error());
  if (!listed->Ok()) return std::unexpected(EngineError(*listed));
  auto all = nlohmann::json::parse(listed->Body, nullptr, false);
  if (!all.is_array()) return std::unexpected(base::Error("the engine's list of images does not read"));
  std::set<std::string> onEngine;
  for (const auto& entry : all) {
    if (!entry.is_object() || !entry.contains("Id") || !entry["Id"].is_string()) continue;
    auto facts = InspectImage(engine, entry["Id"].get<std::string>());
    if (!facts) return std::unexpected(facts.error());
    // An image removed since the listing has no facts and adds nothing.
    if (*facts)
      for (auto& chain : layerChains((*facts)->Layers)) onEngine.insert(std::move(chain));
  }
  std::set<std::string> there, missing;
  for (const auto& image : images) {
    auto ids = configDiffIDs(layout, image.Config);
    if (!ids) return std::unexpected(ids.error());
    const auto chains = layerChains(*ids);
    // Layer i of the image is matched with diff ID i of its configuration; a layer with no diff ID
    // counts as missing.
    for (std::size_t i = 0; i < image.Layers.size(); ++i)
      (i < chains.size() && onEngine.contains(chains[i]) ? there : missing).insert(image.Layers[i].first);
  }
  // Skipping goes by digest for the whole archive, so one image that lacks the layer is enough to
  // send it. If the engine has a, b and the images are a, b and c, b, then b lands in both sets
  // and must stay in the archive.
  std::erase_if(there, [&](const std::string& digest) { return missing.contains(digest); });
  return there;
}

// The reader borrows the local archive, which lives until LoadArchive returns. A blob that fails
// its check ends the upload through the reader's error.
std::expected<void, base::Error> LoadLayout(const EngineAPI& engine, const OCILayout& layout,
                                            const std::vector<LayoutImage>& images, const std::set<std::string>& skip) {
  LayoutArchive archive(layout, images, skip);
  return LoadArchive(
      engine, [&archive](char* buffer, std::size_t room) { return archive.Read(buffer, room); }, archive.Size());
}

}  // namespace vek::runtime
