#include "vek/runtime/image_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "vek/base/fd.hpp"
#include "vek/base/sha256.hpp"
#include "vek/base/text.hpp"

namespace vek::runtime {
namespace {

std::string errnoText(int err) { return std::system_category().message(err); }

// Reads exactly `size` bytes at `offset`; false on a short read.
bool readAt(int fd, std::uint64_t offset, char* into, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A tar header's number: octal text, or base-256 when the first byte's high bit is set.
std::optional<std::uint64_t> tarNumber(const char* field, std::size_t width) {
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (std::size_t i = 1; i < width; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  std::uint64_t v = 0;
  bool digits = false;
  for (std::size_t i = 0; i < width; ++i) {
    char ch = field[i];
    if (ch == ' ' && !digits) continue;
    if (ch < '0' || ch > '7') break;
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(ch - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return v;
}

std::string fieldText(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// The "path" and "size" records of a pax extended header, as the engine's tar reader takes them;
// nothing for a header that cannot be read, which then refuses the archive.
struct PaxRecords {
  std::optional<std::string> Path;
  std::optional<std::uint64_t> Size;
};
std::optional<PaxRecords> paxRecords(std::string_view records) {
  PaxRecords out;
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    for (char ch : records.substr(0, space)) {
      if (ch < '0' || ch > '9' || length > records.size()) return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (length <= space || length > records.size()) return std::nullopt;
    std::string_view record = records.substr(space + 1, length - space - 1);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    if (record.starts_with("path=")) out.Path = std::string(record.substr(5));
    if (record.starts_with("size=")) {
      std::uint64_t size = 0;
      auto digits = record.substr(5);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      out.Size = size;
    }
    // Sparse files change where the data lies: not something an image archive holds.
    if (record.starts_with("GNU.sparse.")) return std::nullopt;
    records.remove_prefix(length);
  }
  return out;
}

// A member's name as the engine's loader writes it out: cleaned as a path ("x/../a", "./a",
// "//a" and "/a" are all "a"); nothing for one that leaves the folder.
std::optional<std::string> cleanedName(std::string_view name) {
  std::vector<std::string_view> parts;
  for (auto part : base::Split(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return fmt::format("{}", fmt::join(parts, "/"));
}

// The contents of the member named `wanted` (at the archive's top), up to `limit` bytes. The
// archive is read as the engine's tar reader reads it: a pax header's "path" and "size" apply to
// the next member, a GNU long name before it wins over the pax path, and names count cleaned.
// An archive holding two such members is refused: its reader and the engine might take
// different ones; so is one the engine's reader would read otherwise (a name leaving the
// folder, a sparse file, a pax header that does not read).
std::expected<std::string, base::Error> tarMember(int fd, const std::string& wanted, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::Error(errnoText(errno)));
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = 0;
  std::string longName;
  PaxRecords pax;
  std::optional<std::string> found;
  std::array<char, 512> header{};
  while (offset + 512 <= total) {
    if (!readAt(fd, offset, header.data(), header.size()))
      return std::unexpected(base::Error("the archive ends inside a header"));
    if (std::all_of(header.begin(), header.end(), [](char ch) { return ch == 0; })) break;
    auto size = tarNumber(header.data() + 124, 12);
    if (!size) return std::unexpected(base::Error(fmt::format("a header at byte {} has no size", offset)));
    const char type = header[156];
    const bool meta = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    // The pax size is the member's own (the header's field may say anything).
    if (!meta && pax.Size) size = *pax.Size;
    const std::uint64_t data = offset + 512;
    if (*size > total - data) return std::unexpected(base::Error("a member runs past the end of the archive"));
    std::string name = fieldText(header.data(), 100);
    if (fieldText(header.data() + 257, 6) == "ustar") {
      std::string prefix = fieldText(header.data() + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (meta) {
      if (*size > (1u << 20)) return std::unexpected(base::Error("an extended header is too large"));
      std::string text(static_cast<std::size_t>(*size), '\0');
      if (!readAt(fd, data, text.data(), text.size()))
        return std::unexpected(base::Error("the archive ends inside a member"));
      if (type == 'L') longName = fieldText(text.data(), text.size());
      if (type == 'x') {
        auto records = paxRecords(text);
        if (!records)
          return std::unexpected(base::Error(fmt::format("the pax header at byte {} cannot be read", offset)));
        pax = std::move(*records);
      }
    } else {
      if (type == 'S') return std::unexpected(base::Error("it holds a sparse file"));
      if (pax.Path) name = *pax.Path;
      if (!longName.empty()) name = longName;
      longName.clear();
      pax = {};
      auto cleaned = cleanedName(name);
      if (!cleaned)
        return std::unexpected(base::Error(fmt::format("it names a member \"{}\" outside its folder", name)));
      if (*cleaned == wanted) {
        // A link of that name, or a second member, would be what the engine reads in the end.
        if (found) return std::unexpected(base::Error(fmt::format("it holds {} twice", wanted)));
        if (type != '0' && type != '\0')
          return std::unexpected(base::Error(fmt::format("its {} is no regular file", wanted)));
        if (*size > limit) return std::unexpected(base::Error(fmt::format("its {} is too large", wanted)));
        std::string text(static_cast<std::size_t>(*size), '\0');
        if (!readAt(fd, data, text.data(), text.size()))
          return std::unexpected(base::Error("the archive ends inside a member"));
        found = std::move(text);
      }
    }
    offset = data + (*size + 511) / 512 * 512;
  }
  if (found) return std::move(*found);
  return std::unexpected(base::Error(fmt::format("it holds no {}", wanted)));
}

}  // namespace

std::expected<FileDigest, base::Error> SaveImages(const EngineAPI& engine, const std::vector<std::string>& references,
                                                  const std::filesystem::path& path,
                                                  const std::function<void(std::uint64_t)>& onBytes) {
  base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid())
    return std::unexpected(base::Error(fmt::format("{} cannot be made: {}", path.string(), errnoText(errno))));
  auto fail = [&](base::Error e) -> std::expected<FileDigest, base::Error> {
    file.Reset();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::unexpected(std::move(e));
  };
  base::Sha256 hash;
  FileDigest digest;
  int writeError = 0;
  Query names;
  for (const auto& reference : references) names.emplace("names", reference);
  auto saved = engine.Stream("GET", "/images/get", names, {}, [&](std::string_view piece) {
    if (!base::WriteAll(file.Get(), piece)) {
      writeError = errno == 0 ? EIO : errno;
      return false;
    }
    hash.Update(piece);
    digest.Size += piece.size();
    if (onBytes) onBytes(piece.size());
    return true;
  });
  if (writeError != 0)
    return fail(base::Error(fmt::format("{} cannot be written: {}", path.string(), errnoText(writeError))));
  if (!saved) return fail(saved.error());
  if (!saved->Ok())
    return fail(base::Error(
        fmt::format("the engine cannot save {}: {}", fmt::join(references, ", "), EngineError(*saved).Text())));
  if (::fsync(file.Get()) != 0 || file.Reset() != 0)
    return fail(base::Error(fmt::format("{} cannot be written: {}", path.string(), errnoText(errno))));
  digest.SHA256 = hash.HexDigest();
  return digest;
}

std::expected<FileDigest, base::Error> DigestOf(int fd) {
  base::Sha256 hash;
  FileDigest digest;
  std::array<char, 1 << 16> buffer{};
  for (std::uint64_t offset = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error(errnoText(errno)));
    if (n == 0) break;
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    digest.Size = offset;
  }
  digest.SHA256 = hash.HexDigest();
  return digest;
}

std::expected<std::vector<ArchivedImage>, base::Error> ReadArchive(int fd) {
  auto text = tarMember(fd, "manifest.json", std::size_t{16} << 20);
  if (!text) return std::unexpected(base::Error("it is no image archive: " + text.error().Text()));
  auto document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_array()) return std::unexpected(base::Error("its manifest.json is no list of images"));
  std::vector<ArchivedImage> images;
  for (const auto& entry : document) {
    if (!entry.is_object() || !entry.contains("Config") || !entry["Config"].is_string())
      return std::unexpected(base::Error("its manifest.json lists an image without its configuration"));
    // "blobs/sha256/<hex>" (the OCI layout) or "<hex>.json": the configuration's digest is the ID.
    std::string config = entry["Config"];
    std::string name = config.substr(config.rfind('/') + 1);
    if (name.ends_with(".json")) name.resize(name.size() - 5);
    if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string::npos)
      return std::unexpected(base::Error(fmt::format("its manifest.json names the configuration \"{}\"", config)));
    ArchivedImage image{"sha256:" + name, {}};
    if (entry.contains("RepoTags") && entry["RepoTags"].is_array())
      for (const auto& tag : entry["RepoTags"])
        if (tag.is_string()) image.Tags.push_back(tag);
    images.push_back(std::move(image));
  }
  return images;
}

namespace {

// The engine's answer to a load, read as it arrives: one JSON message per line, an "error" in
// any of them its refusal. With its progress the engine speaks while it works, so that silence
// means a stall: a large image on a slow data root is not cut off by the limit on silence.
struct LoadAnswer {
  std::string pending;
  std::optional<std::string> refusal;
  void line(std::string_view text) {
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!refusal && message.is_object() && message.contains("error") && message["error"].is_string())
      refusal = message["error"].get<std::string>();
  }
  bool operator()(std::string_view piece) {
    pending.append(piece);
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      line(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
    if (pending.size() > (std::size_t{1} << 20)) pending.clear();  // no message is so long
    return true;
  }
  std::expected<void, base::Error> judge(const std::expected<EngineResponse, base::Error>& loaded) {
    if (!loaded) return std::unexpected(loaded.error());
    if (!loaded->Ok()) return std::unexpected(EngineError(*loaded));
    line(pending);
    if (refusal) return std::unexpected(base::Error(*refusal));
    return {};
  }
};

}  // namespace

std::expected<void, base::Error> LoadImage(const EngineAPI& engine, int fd, std::uint64_t size,
                                           const std::string& sha256) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(base::Error(errnoText(errno)));
  base::Sha256 hash;
  std::uint64_t seen = 0;
  const EngineAPI::BodyCheck check{[&](std::string_view piece) {
                                     hash.Update(piece);
                                     seen += piece.size();
                                   },
                                   [&] { return seen == size && hash.HexDigest() == sha256; }};
  LoadAnswer answer;
  auto loaded = engine.Upload("POST", "/images/load", {{"quiet", "0"}}, {{"Content-Type", "application/x-tar"}}, fd,
                              size, std::ref(answer), EngineAPI::kStallLimit, &check);
  return answer.judge(loaded);
}

std::expected<void, base::Error> LoadArchive(const EngineAPI& engine, const EngineAPI::BodyReader& reader,
                                             std::uint64_t size) {
  LoadAnswer answer;
  auto loaded = engine.Upload("POST", "/images/load", {{"quiet", "0"}}, {{"Content-Type", "application/x-tar"}}, reader,
                              size, std::ref(answer));
  return answer.judge(loaded);
}

std::expected<void, base::Error> TagImage(const EngineAPI& engine, const std::string& id,
                                          const std::string& reference) {
  auto slash = reference.rfind('/');
  auto colon = reference.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash))
    return std::unexpected(base::Error(fmt::format("{} names no tag", reference)));
  auto answer = engine.Do("POST", "/images/" + id + "/tag",
                          {{"repo", reference.substr(0, colon)}, {"tag", reference.substr(colon + 1)}}, std::nullopt,
                          {}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->Ok()) return std::unexpected(EngineError(*answer));
  return {};
}

std::expected<void, base::Error> RemoveTag(const EngineAPI& engine, const std::string& reference) {
  auto answer = engine.Do("DELETE", "/images/" + reference, {{"noprune", "0"}}, std::nullopt, {},
                          std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->Ok() && answer->Status != 404) return std::unexpected(EngineError(*answer));
  return {};
}

std::expected<std::optional<ImageFacts>, base::Error> InspectImage(const EngineAPI& engine,
                                                                   const std::string& reference) {
  auto answer = engine.Do("GET", "/images/" + reference + "/json");
  if (!answer) return std::unexpected(answer.error());
  if (answer->Status == 404) return std::nullopt;
  if (!answer->Ok()) return std::unexpected(EngineError(*answer));
  auto j = nlohmann::json::parse(answer->Body, nullptr, false);
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string())
    return std::unexpected(base::Error(fmt::format("the engine's description of {} has no ID", reference)));
  ImageFacts facts{j["Id"], "", 0, {}};
  if (j.contains("RootFS") && j["RootFS"].is_object() && j["RootFS"].contains("Layers") &&
      j["RootFS"]["Layers"].is_array())
    for (const auto& layer : j["RootFS"]["Layers"])
      if (layer.is_string()) facts.Layers.push_back(layer.get<std::string>());
  if (j.contains("Size") && j["Size"].is_number_unsigned()) facts.Size = j["Size"].get<std::uint64_t>();
  if (j.contains("RepoDigests") && j["RepoDigests"].is_array())
    for (const auto& d : j["RepoDigests"])
      if (d.is_string() && d.get<std::string>().find("@sha256:") != std::string::npos) {
        facts.Digest = d.get<std::string>().substr(d.get<std::string>().find('@') + 1);
        break;
      }
  return facts;
}

}  // namespace vek::runtime
