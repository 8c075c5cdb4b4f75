#pragma once
// The plan of a redeploy: what CarryOut would do with the same record (update, rollback, start,
// `update kerberos`, the proxy change), against the host as it is, shown instead of carried out.

#include <expected>
#include <optional>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/installer.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/redeploy.hpp"
#include "vek/base/error.hpp"

namespace vek::actions {

class OfflineBundle;

// How a command's redeploy differs from another's beyond its record.
struct RedeployPlan {
  const char* Command;
  bool Pulls = true;                      // start leaves the missing images to compose
  const OfflineBundle* Bundle = nullptr;  // the images come from it, loaded before anything starts
  const char* NewValues = nullptr;        // what cache.json takes when the values change; null: nothing
  // The engine's settings the command itself brings (the proxy change's); null: those an earlier
  // run left pending, which every redeploy brings into force first.
  const EngineSettingsDecision* Engine = nullptr;
  // The cache as the command will have it when it renders (the proxy's); none: as it is.
  std::optional<state::Cache> Record;
};

// The engine's settings, the tags `redeployment` points back (those that name other images now),
// the bundle's load, the images, the network, each service and the rendered files with their
// diff against the values last deployed, and the cache when the values change.
std::expected<Plan, base::Error> PlanRedeploy(Installer& installer, const Redeployment& redeployment,
                                              const RedeployPlan& what);

}  // namespace vek::actions
