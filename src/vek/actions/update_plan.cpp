// What update, rollback, start, stop and `update kerberos` would do, against the host as it is:
// made from the same inputs as their runs (the stored values, the operator's laid over them,
// the bundle checked as the run checks it), shown instead of carried out.

#include <fmt/format.h>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/kerberos.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/redeploy_plan.hpp"
#include "vek/actions/update.hpp"

namespace vek::actions {
namespace {

constexpr const char* kUpdatedValues = "the new values; the ones before kept for rollback";

}  // namespace

std::expected<Plan, base::Error> Update::MakePlan(const deploy::Values& values, const std::string& bundleFolder) {
  if (auto prepared = Prepare(values, bundleFolder); !prepared) return std::unexpected(prepared.error());
  // From a bundle: checked now as the update checks it, loaded then; no registry is asked.
  return PlanRedeploy(installer, redeployment(), {"update", true, Offline.get(), kUpdatedValues});
}

std::expected<Plan, base::Error> Update::MakeRollbackPlan() {
  if (auto ready = InitRollback(); !ready) return std::unexpected(ready.error());
  return PlanRedeploy(installer, redeployment(),
                      {"rollback", true, nullptr, "the values gone back to, as the current ones"});
}

std::expected<Plan, base::Error> Start::MakePlan() {
  InitUpdate(deploy::Values::object());
  return PlanRedeploy(installer, redeployment(), {"start", false});
}

std::expected<Plan, base::Error> Stop::MakePlan() {
  Plan plan{"stop"};
  if (auto planned = PlanRemoval(installer, false, plan); !planned) return std::unexpected(planned.error());
  return plan;
}

std::expected<Plan, base::Error> UpdateKerberos::MakePlan() {
  InitUpdate(deploy::Values::object());
  auto plan = PlanRedeploy(installer, redeployment(), {"update kerberos", false});
  if (plan)
    plan->Add("files", "write", installer.Configuration->General->AppPath + "/krb5.conf",
              "a copy of " + File + ", mounted into the agents that use it");
  return plan;
}

}  // namespace vek::actions
