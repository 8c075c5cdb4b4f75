#include "vek/actions/redeploy_plan.hpp"

#include <fmt/format.h>

#include "vek/actions/image_tags.hpp"
#include "vek/actions/offline_bundle.hpp"

namespace vek::actions {

std::expected<Plan, base::Error> PlanRedeploy(Installer& installer, const Redeployment& redeployment,
                                              const RedeployPlan& what) {
  Plan plan{what.Command};
  const state::Cache record = what.Record ? *what.Record : installer.Cache->Get();
  std::optional<deploy::Values> before;  // the values the checkpoint was last deployed with
  if (auto stored = installer.Cache->Get().GetValues(); stored && !stored->is_null()) before = *stored;
  // Settings an earlier run wrote and the engine has not taken are brought into force first (the
  // proxy change: its own).
  if (what.Engine)
    PlanEngineSettings(*what.Engine, plan);
  else if (redeployment.Engine)
    PlanEngineSettings(*redeployment.Engine, plan);
  const std::string& dnsIP = redeployment.Render.DNSIP.empty() ? record.DNSIP : redeployment.Render.DNSIP;
  DeploymentPlanInputs inputs{redeployment.Values,         before, record.Public, dnsIP, what.Pulls,
                              redeployment.Render.Kerberos};
  if (what.Record) inputs.Record = record;
  if (!redeployment.PointBack.empty()) {
    auto moving = TagsElsewhere(installer, redeployment.PointBack);
    if (!moving) return std::unexpected(moving.error());
    for (const auto& [reference, id] : redeployment.PointBack) {
      inputs.Retags[reference] = id;
      if (moving->contains(reference))
        plan.Add("images", "retag", reference, fmt::format("back to {}, the image it named before", id.substr(0, 19)));
    }
  }
  if (what.Bundle)
    if (auto loaded = what.Bundle->Plan(installer, plan, inputs); !loaded) return std::unexpected(loaded.error());
  if (auto planned = PlanDeployment(installer, inputs, plan); !planned) return std::unexpected(planned.error());
  if (what.NewValues && before && *before != redeployment.Values)
    plan.Add("files", "write", installer.Configuration->General->CacheFolder + "/cache.json", what.NewValues);
  return plan;
}

}  // namespace vek::actions
