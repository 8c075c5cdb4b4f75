#include "vek/runtime/layout_load.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vek/runtime/image_archive.hpp"

namespace vek::runtime {
namespace {

constexpr std::size_t kBlock = 512;

std::string blobName(const std::string& digest) { return "blobs/sha256/" + base::DigestHex(digest).value_or(""); }

// A ustar header of a regular file `name` (at most 100 bytes) of `size` bytes; a size past the
// eleven octal digits is written in base 256, as GNU tar and the engine read it.
std::string tarHeader(const std::string& name, std::uint64_t size) {
  std::string h(kBlock, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  if (size < (std::uint64_t{1} << 33)) {
    auto octal = fmt::format("{:011o}", size);
    std::memcpy(h.data() + 124, octal.data(), 11);
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  auto checksum = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, checksum.data(), 6);
  h[154] = '\0';
  return h;
}

std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

std::string LayoutArchive::LoadManifest(const std::vector<LayoutImage>& images) {
  nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
  for (const auto& image : images) {
    nlohmann::ordered_json layers = nlohmann::ordered_json::array();
    for (const auto& [digest, size] : image.Layers) layers.push_back(blobName(digest));
    manifest.push_back({{"Config", blobName(image.Config)}, {"RepoTags", {image.Reference}}, {"Layers", layers}});
  }
  return manifest.dump();
}

LayoutArchive::LayoutArchive(const OCILayout& layout, const std::vector<LayoutImage>& images,
                             const std::set<std::string>& skip)
    : layout_(layout) {
  auto add = [this](Part part) {
    size_ += part.Bytes.empty() ? part.Size : part.Bytes.size();
    parts_.push_back(std::move(part));
  };
  auto member = [&](const std::string& name, std::uint64_t size) { add({tarHeader(name, size), "", 0}); };
  const std::string manifest = LoadManifest(images);
  member("manifest.json", manifest.size());
  add({manifest + std::string(padding(manifest.size()), '\0'), "", 0});
  std::set<std::string> sent;
  auto blob = [&](const std::string& digest, std::uint64_t size) {
    if (!sent.insert(digest).second) return;
    member(blobName(digest), size);
    if (size > 0) add({"", digest, size});
    if (padding(size) > 0) add({std::string(padding(size), '\0'), "", 0});
  };
  for (const auto& image : images) {
    blob(image.Config, image.ConfigSize);
    for (const auto& [digest, size] : image.Layers)
      if (!skip.contains(digest)) blob(digest, size);
  }
  add({std::string(2 * kBlock, '\0'), "", 0});
}

std::expected<std::size_t, base::Error> LayoutArchive::readBlob(Part& part, char* buffer, std::size_t room) {
  if (!blob_.Valid()) {
    auto path = layout_.BlobPath(part.Digest);
    if (!path) return std::unexpected(path.error());
    blob_ = base::Fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!blob_.Valid())
      return std::unexpected(
          base::Error(fmt::format("the blob {} cannot be read: {}", part.Digest, std::strerror(errno))));
    hash_ = std::make_unique<base::Sha256>();
  }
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

std::expected<void, base::Error> LoadLayout(const EngineAPI& engine, const OCILayout& layout,
                                            const std::vector<LayoutImage>& images, const std::set<std::string>& skip) {
  LayoutArchive archive(layout, images, skip);
  return LoadArchive(
      engine, [&archive](char* buffer, std::size_t room) { return archive.Read(buffer, room); }, archive.Size());
}

}  // namespace vek::runtime
