/*
 * Answers each request by the start of its target, under one mutex that also guards the offers
 * counted per token. An enrolment is counted before it is accepted or refused, so Redemptions
 * reports offers, not successes.
 */
#include "support/standin_routes.hpp"

#include <nlohmann/json.hpp>

namespace vek::testing {

std::string StationRecord::Enrolment() const {
  nlohmann::json agents = nlohmann::json::object();
  for (const auto& [name, count] : Agents) agents[name] = count;
  return nlohmann::json{{"secret", Secret},
                        {"token", Token},
                        {"tunnelID", TunnelID},
                        {"engine", "docker"},
                        {"installerMetadata",
                         Activate ? R"({\"options\":{\"activate\":true}})" : R"({\"options\":{\"activate\":false}})"},
                        {"agents", agents}}
      .dump();
}

Reply StandinRoutes::Answer(const Received& r) {
  std::lock_guard lock(mu_);
  if (r.Target == "/v3/stations/latest") return Reply{200, Latest};
  if (r.Target.starts_with("/v3/stations/start-install")) {
    auto at = r.Target.find("token=");
    // The post-increment yields the number of earlier offers: the first request for a token sees
    // 0, the second sees 1 and is refused when RefuseSecondRedemption is set. A target without a
    // token counts under the empty key.
    int seen = redemptions_[at == std::string::npos ? "" : r.Target.substr(at + 6)]++;
    if (Enrolment.empty() || (RefuseSecondRedemption && seen > 0)) return Reply{404, "not found"};
    return Reply{EnrolStatus, Enrolment};
  }
  if (r.Target.starts_with("/v3/stations/end-install")) {
    // The comma expression uses up one failure before returning: with EndFailures at 2, two end
    // reports get 500 and the third gets EndStatus.
    if (EndFailures > 0) return --EndFailures, Reply{500, "{}"};
    return Reply{EndStatus, "{}"};
  }
  if (r.Target.starts_with("/v3/stations/uninstall")) return Reply{UninstallStatus, ""};
  return Reply{200, ""};  // the probes
}

int StandinRoutes::Redemptions(const std::string& token) {
  std::lock_guard lock(mu_);
  // A lookup with find leaves the map unchanged for a token that was never offered.
  auto it = redemptions_.find(token);
  return it == redemptions_.end() ? 0 : it->second;
}

}  // namespace vek::testing
