/*
 * Hashes files and drives the engine's image calls. A load streams the reader's bytes out through
 * Upload while a LoadAnswer gathers the reply piece by piece; it succeeds only after judge has
 * checked the transfer, the status and the messages in the body, in that order. Tagging, untagging
 * and inspecting are single requests that turn a failed transfer or status into an error, except
 * that the last two give 404 a meaning of its own.
 */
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

}  // namespace

// Reads with its own offset through pread, so the descriptor's position neither matters nor moves.
// A file of 100000 bytes may come as 65536 and then 34464; an empty one gives size 0 and the hash
// of no bytes. A read interrupted by a signal is tried again at the same offset.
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

namespace {

// The engine's answer to a load, read as it arrives: one JSON message per line, an "error" in
// any of them its refusal. With its progress the engine speaks while it works, so that silence
// means a stall: a large image on a slow data root is not cut off by the limit on silence.
struct LoadAnswer {
  // The start of a message whose newline has not arrived yet.
  std::string pending;
  std::optional<std::string> refusal;
  void line(std::string_view text) {
    // Parsing without exceptions: a blank or broken line becomes a discarded value, which is no
    // object, and is passed over. The first error is kept, later ones do not replace it.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!refusal && message.is_object() && message.contains("error") && message["error"].is_string())
      refusal = message["error"].get<std::string>();
  }
  bool operator()(std::string_view piece) {
    pending.append(piece);
    // Pieces are cut without regard to lines: after {"status":"a"} newline {"err the first message
    // is handled and the five characters {"err wait for the next piece.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      line(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
    if (pending.size() > (std::size_t{1} << 20)) pending.clear();  // no message is so long
    return true;
  }
  // Call once, after the transfer has ended. A 2xx status alone does not prove the load, since the
  // engine can report an error in the body after sending it.
  std::expected<void, base::Error> judge(const std::expected<EngineResponse, base::Error>& loaded) {
    if (!loaded) return std::unexpected(loaded.error());
    if (!loaded->Ok()) return std::unexpected(EngineError(*loaded));
    // The last message may end without a newline and would otherwise stay unread in pending.
    line(pending);
    if (refusal) return std::unexpected(base::Error(*refusal));
    return {};
  }
};

}  // namespace

std::expected<void, base::Error> LoadArchive(const EngineAPI& engine, const EngineAPI::BodyReader& reader,
                                             std::uint64_t size) {
  LoadAnswer answer;
  // std::function copies what it is given; std::ref makes the pieces land in this answer, the one
  // judged below, and not in a copy.
  auto loaded = engine.Upload("POST", "/images/load", {{"quiet", "0"}}, {{"Content-Type", "application/x-tar"}}, reader,
                              size, std::ref(answer));
  return answer.judge(loaded);
}

std::expected<void, base::Error> TagImage(const EngineAPI& engine, const std::string& id,
                                          const std::string& reference) {
  // A colon before the last slash belongs to a registry's port. registry:5000/app has its colon at
  // 8 and its slash at 13, so it names no tag; registry:5000/app:1.2 splits at 17 into
  // registry:5000/app and 1.2.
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
  // A tag that is already gone counts as removed, so the call can be repeated.
  if (!answer->Ok() && answer->Status != 404) return std::unexpected(EngineError(*answer));
  return {};
}

std::expected<std::optional<ImageFacts>, base::Error> InspectImage(const EngineAPI& engine,
                                                                   const std::string& reference) {
  auto answer = engine.Do("GET", "/images/" + reference + "/json");
  if (!answer) return std::unexpected(answer.error());
  // Absence is an answer, not a failure: callers must tell an empty optional from an error.
  if (answer->Status == 404) return std::nullopt;
  if (!answer->Ok()) return std::unexpected(EngineError(*answer));
  auto j = nlohmann::json::parse(answer->Body, nullptr, false);
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string())
    return std::unexpected(base::Error(fmt::format("the engine's description of {} has no ID", reference)));
  // Only the ID is required. Layers, size and digest keep their empty values when the engine
  // leaves them out or gives another type.
  ImageFacts facts{j["Id"], "", 0, {}};
  if (j.contains("RootFS") && j["RootFS"].is_object() && j["RootFS"].contains("Layers") &&
      j["RootFS"]["Layers"].is_array())
    for (const auto& layer : j["RootFS"]["Layers"])
      if (layer.is_string()) facts.Layers.push_back(layer.get<std::string>());
  if (j.contains("Size") && j["Size"].is_number_unsigned()) facts.Size = j["Size"].get<std::uint64_t>();
  if (j.contains("RepoDigests") && j["RepoDigests"].is_array())
    for (const auto& d : j["RepoDigests"])
      if (d.is_string() && d.get<std::string>().find("@sha256:") != std::string::npos) {
        // The first registry digest wins, without its repository: app@sha256:ab gives sha256:ab.
        facts.Digest = d.get<std::string>().substr(d.get<std::string>().find('@') + 1);
        break;
      }
  return facts;
}

}  // namespace vek::runtime
