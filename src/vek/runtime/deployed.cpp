/*
 * Takes what compose left on the engine from two sources, the container listing with its labels
 * and the text of a hash command, so that a caller can compare the two hashes service by service.
 * A failed request or a body that is not a JSON array is an error, while an odd element in the
 * list is only skipped.
 */
#include "vek/runtime/deployed.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vek/runtime/client.hpp"
#include "vek/runtime/engine_answer.hpp"

namespace vek::runtime {

std::expected<std::vector<DeployedContainer>, base::Error> ListDeployed(const EngineAPI& api, Deadline ctx) {
  nlohmann::json filter = {{"label", nlohmann::json::array({MembershipFilter()})}};
  auto r = api.Do("GET", "/containers/json", {{"all", "1"}, {"filters", DumpJSON(filter)}}, std::nullopt, {}, ctx);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  auto answer = EngineAnswer::Parse("GET /containers/json", r->Body, nlohmann::json::value_t::array);
  if (!answer) return std::unexpected(answer.error());
  // Gives "" for a missing key and for a value that is not a string, so one odd field does not
  // fail the whole listing.
  auto text = [](const nlohmann::json& object, const char* key) {
    auto at = object.find(key);
    return at != object.end() && at->is_string() ? at->get<std::string>() : std::string();
  };
  std::vector<DeployedContainer> out;
  for (const auto& item : answer->Root()) {
    if (!item.is_object()) continue;
    auto labels = item.find("Labels");
    if (labels == item.end() || !labels->is_object()) continue;
    DeployedContainer one;
    one.Service = text(*labels, "com.docker.compose.service");
    if (one.Service.empty()) continue;
    one.Id = text(item, "Id");
    one.Image = text(item, "Image");
    one.State = text(item, "State");
    one.ImageID = text(item, "ImageID");
    one.ConfigHash = text(*labels, "com.docker.compose.config-hash");
    // atoi gives 0 for a missing or non-numeric label, and Number then keeps its default of 1.
    if (int number = std::atoi(text(*labels, "com.docker.compose.container-number").c_str()); number > 0)
      one.Number = number;
    out.push_back(std::move(one));
  }
  // Number is compared as an integer, so cbot 2 comes before cbot 10, which sorting by Name()
  // would reverse.
  std::ranges::sort(
      out, [](const auto& a, const auto& b) { return std::tie(a.Service, a.Number) < std::tie(b.Service, b.Number); });
  return out;
}

std::map<std::string, std::string> ReadServiceHashes(const std::string& output) {
  std::map<std::string, std::string> hashes;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string service, hash, more;
    // Takes only lines of exactly two words: "cbot 3fa9" is kept, while a blank line or a longer
    // message is dropped. A service named twice keeps its last hash.
    if (words >> service >> hash && !(words >> more)) hashes[service] = hash;
  }
  return hashes;
}

}  // namespace vek::runtime
