#include "vek/runtime/local_images.hpp"

#include <nlohmann/json.hpp>

#include "vek/runtime/engine_answer.hpp"

namespace vek::runtime {

std::expected<std::map<std::string, std::string>, base::Error> GetImageList(Deadline ctx, const EngineAPI& client) {
  auto tagged = TaggedImages(ctx, client);
  if (!tagged) return std::unexpected(tagged.error());
  std::map<std::string, std::string> local;
  for (const auto& [reference, id] : *tagged) local[reference] = reference;
  return local;
}

std::expected<std::map<std::string, std::string>, base::Error> TaggedImages(Deadline ctx, const EngineAPI& client) {
  auto r = client.Do("GET", "/images/json", {}, std::nullopt, {}, ctx);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  auto answer = EngineAnswer::Parse("GET /images/json", r->Body, nlohmann::json::value_t::array);
  if (!answer) return std::unexpected(answer.error());
  std::map<std::string, std::string> local;
  for (const auto& image : answer->Root()) {
    auto id = answer->Text(image, "Id");
    if (!id) return std::unexpected(id.error());
    // An untagged image has no tags (null or an empty list); a tagged one is there under each
    // of its tags (one image tagged for a mirror and for the registry is two references).
    auto tags = answer->Optional(image, "RepoTags", nlohmann::json::value_t::array);
    if (!tags) return std::unexpected(tags.error());
    if (*tags == nullptr) continue;
    for (const auto& tag : **tags) {
      if (auto text = answer->Expect(tag, nlohmann::json::value_t::string, "RepoTags[]"); !text)
        return std::unexpected(text.error());
      std::string reference = tag.get<std::string>();
      if (reference == "<none>:<none>") continue;  // how older engines list an untagged image
      local[reference] = *id;
    }
  }
  return local;
}

std::string ListedTag(std::string reference) {
  for (std::string_view prefix : {"docker.io/library/", "index.docker.io/library/", "docker.io/", "index.docker.io/"})
    if (reference.starts_with(prefix)) {
      reference.erase(0, prefix.size());
      break;
    }
  // A tag follows the last ':' after the last '/' (a registry's port is before it); a digest
  // reference keeps its form.
  std::size_t slash = reference.rfind('/');
  std::size_t colon = reference.rfind(':');
  if (reference.find('@') == std::string::npos &&
      (colon == std::string::npos || (slash != std::string::npos && colon < slash)))
    reference += ":latest";
  return reference;
}

}  // namespace vek::runtime
