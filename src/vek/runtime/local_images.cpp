#include "vek/runtime/local_images.hpp"

#include <nlohmann/json.hpp>

#include "vek/runtime/engine_answer.hpp"

namespace vek::runtime {

std::expected<std::map<std::string, std::string>, base::Error> GetImageList(Deadline ctx, const EngineAPI& client) {
  auto r = client.Do("GET", "/images/json", {}, std::nullopt, {}, ctx);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  auto answer = EngineAnswer::Parse("GET /images/json", r->Body, nlohmann::json::value_t::array);
  if (!answer) return std::unexpected(answer.error());
  std::map<std::string, std::string> local;
  for (const auto& image : answer->Root()) {
    // An untagged image has no tags (null or an empty list); a tagged one is there under each
    // of its tags (one image tagged for a mirror and for the registry is two references).
    auto tags = answer->Optional(image, "RepoTags", nlohmann::json::value_t::array);
    if (!tags) return std::unexpected(tags.error());
    if (*tags == nullptr) continue;
    for (const auto& tag : **tags) {
      if (auto text = answer->Expect(tag, nlohmann::json::value_t::string, "RepoTags[]"); !text)
        return std::unexpected(text.error());
      std::string reference = tag.get<std::string>();
      local[reference] = reference;
    }
  }
  return local;
}

}  // namespace vek::runtime
