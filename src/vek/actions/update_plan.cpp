// What update, rollback, start, stop and `update kerberos` would do, against the host as it is:
// made from the same inputs as their runs (the stored values, the operator's laid over them,
// the bundle checked as the run checks it), shown instead of carried out.

#include <fmt/format.h>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/kerberos.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/update.hpp"

namespace vek::actions {
namespace {

// The values the checkpoint was last deployed with: the stored ones.
std::optional<deploy::Values> deployedValues(Installer& installer) {
  auto stored = installer.Cache->Get().GetValues();
  if (stored && !stored->is_null()) return *stored;
  return std::nullopt;
}

// How a command that renders and starts the checkpoint again differs from another.
struct RedeployPlan {
  const char* Command;
  bool Pulls = true;                      // start leaves the missing images to compose
  bool Kerberos = false;                  // `update kerberos` adds the krb5 mounts
  const OfflineBundle* Bundle = nullptr;  // the images come from it
  const char* NewValues = nullptr;        // what cache.json takes when the values change; null: nothing
  const ImageTags* PointBack = nullptr;   // the tags pointed back at the images the values ran
};

std::expected<Plan, base::Error> planRedeploy(Installer& installer, const deploy::Values& values,
                                              const RedeployPlan& what) {
  Plan plan{what.Command};
  state::Cache record = installer.Cache->Get();
  auto before = deployedValues(installer);
  // Settings an earlier run wrote and the engine has not taken are brought into force first.
  PlanEngineSettings(DecideEngineSettings(installer, false, "", std::nullopt), plan);
  DeploymentPlanInputs inputs{values, before, record.Public, record.DNSIP, what.Pulls, what.Kerberos};
  if (what.PointBack) {
    auto moving = TagsElsewhere(installer, *what.PointBack);
    if (!moving) return std::unexpected(moving.error());
    for (const auto& [reference, id] : *what.PointBack) {
      inputs.Retags[reference] = id;
      if (moving->contains(reference))
        plan.Add("images", "retag", reference, fmt::format("back to {}, the image it named before", id.substr(0, 19)));
    }
  }
  if (what.Bundle)
    if (auto loaded = what.Bundle->Plan(installer, plan, inputs); !loaded) return std::unexpected(loaded.error());
  if (auto planned = PlanDeployment(installer, inputs, plan); !planned) return std::unexpected(planned.error());
  if (what.NewValues && before && *before != values)
    plan.Add("files", "write", installer.Configuration->General->CacheFolder + "/cache.json", what.NewValues);
  return plan;
}

constexpr const char* kUpdatedValues = "the new values; the ones before kept for rollback";

}  // namespace

std::expected<Plan, base::Error> Update::MakePlan(const deploy::Values& values, const std::string& bundleFolder) {
  if (auto prepared = Prepare(values, bundleFolder); !prepared) return std::unexpected(prepared.error());
  // From a bundle: checked now as the update checks it, loaded then; no registry is asked.
  return planRedeploy(installer, Values, {"update", true, false, Offline.get(), kUpdatedValues});
}

std::expected<Plan, base::Error> Update::MakeRollbackPlan() {
  if (auto ready = InitRollback(); !ready) return std::unexpected(ready.error());
  return planRedeploy(installer, Values,
                      {"rollback", true, false, nullptr, "the values gone back to, as the current ones", &PointBack});
}

std::expected<Plan, base::Error> Start::MakePlan() {
  InitUpdate(deploy::Values::object());
  state::Cache record = installer.Cache->Get();
  ImageTags pointBack;  // what an interrupted change moved, as Run points it back
  if (record.Interrupted()) pointBack = record.Retagged;
  return planRedeploy(installer, Values, {"start", false, false, nullptr, nullptr, &pointBack});
}

std::expected<Plan, base::Error> Stop::MakePlan() {
  Plan plan{"stop"};
  if (auto planned = PlanRemoval(installer, false, plan); !planned) return std::unexpected(planned.error());
  return plan;
}

std::expected<Plan, base::Error> UpdateKerberos::MakePlan() {
  InitUpdate(deploy::Values::object());
  auto plan = planRedeploy(installer, Values, {"update kerberos", false, true});
  if (plan)
    plan->Add("files", "write", installer.Configuration->General->AppPath + "/krb5.conf",
              "a copy of " + File + ", mounted into the agents that use it");
  return plan;
}

}  // namespace vek::actions
