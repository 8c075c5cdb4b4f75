#include "vek/runtime/local_images.hpp"

#include <nlohmann/json.hpp>

#include "vek/runtime/engine_answer.hpp"

namespace vek::runtime {

std::expected<std::map<std::string, std::string>, base::Error> GetImageList(Deadline ctx, const EngineAPI& client) {
  auto r = client.Do("GET", "/images/json", {}, std::nullopt, {}, ctx);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  using kind = nlohmann::json::value_t;
  auto answer = EngineAnswer::Parse("GET /images/json", r->Body, kind::array);
  if (!answer) return std::unexpected(answer.error());
  std::map<std::string, std::string> local;
  for (const auto& image : answer->Root()) {
    // An untagged image has no tags (null or an empty list); it is known by its first tag.
    auto tags = answer->Optional(image, "RepoTags", kind::array);
    if (!tags) return std::unexpected(tags.error());
    if (*tags == nullptr || (*tags)->empty()) continue;
    if (auto text = answer->Expect((**tags)[0], kind::string, "RepoTags[0]"); !text)
      return std::unexpected(text.error());
    std::string first = (**tags)[0].get<std::string>();
    local[first] = first;
  }
  return local;
}

}  // namespace vek::runtime
