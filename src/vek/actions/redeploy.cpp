#include "vek/actions/redeploy.hpp"

#include <fmt/format.h>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/base/logger.hpp"

namespace vek::actions {

std::expected<deploy::Values, base::Error> Redeploy(Installer& installer, const deploy::Values& values,
                                                    const RedeployInputs& inputs, std::ostream& out) {
  if (auto applied = ApplyEngineChanges(installer); !applied) return std::unexpected(applied.error());
  const state::Cache record = installer.Cache->Get();
  RenderInputs render{record.Public, inputs.DNSIP.empty() ? record.DNSIP : inputs.DNSIP};
  render.Kerberos = inputs.Kerberos;
  auto ran = RenderAndStart(installer, values, render, out);
  if (!ran) return ran;
  clear(installer);
  return ran;
}

namespace {

// Redeploy, with the runner's own error as the failure (its output stays in the log only).
std::expected<deploy::Values, base::Error> redeployed(Installer& installer, const deploy::Values& values,
                                                      const RedeployInputs& inputs, std::ostream& out) {
  auto ran = Redeploy(installer, values, inputs, out);
  if (ran) return ran;
  if (const auto* docker = ran.error().As<base::DockerError>()) {
    base::LogError("{}", docker->StdOut);
    return std::unexpected(*docker->StdErr);
  }
  return ran;
}

std::expected<void, base::Error> markChanging(Installer& installer, const std::string& what) {
  state::Cache record = installer.Cache->Get();
  if (what.empty() || record.Changing == what) return {};
  record.Changing = what;
  return installer.Cache->Update(record);
}

// The change is over, undone: the values on record run with the images they ran.
std::expected<void, base::Error> clearChange(Installer& installer) {
  state::Cache record = installer.Cache->Get();
  if (record.Changing.empty() && record.Retagged.empty()) return {};
  record.Changing.clear();
  record.Retagged.clear();
  return installer.Cache->Update(record);
}

// The tags of `target` pointed at its images; with `what`, those that name other images now are
// recorded with those images first.
std::expected<void, base::Error> pointTags(Installer& installer, const ImageTags& target, const std::string& what) {
  if (target.empty()) return {};
  if (what.empty()) return PointTags(installer, target);
  auto moving = TagsElsewhere(installer, target);
  if (!moving) return std::unexpected(moving.error());
  // A tag that names no image now has nothing to go back to.
  std::erase_if(*moving, [](const auto& tag) { return tag.second.empty(); });
  if (auto kept = RecordTagsBefore(installer, *moving, what); !kept) return kept;
  return PointTags(installer, target);
}

// Values started and waited for; the services that do not run are the failure. With values to go
// back to, compose's failure is the runner's own error (the operator reads that the change was
// rolled back); without, its whole error, output and all, is what the operator has to go on.
void startAndWait(Installer& installer, const Redeployment& redeployment, Applied& applied, std::ostream& out) {
  auto ran = redeployment.Previous ? redeployed(installer, redeployment.Values, redeployment.Render, out)
                                   : Redeploy(installer, redeployment.Values, redeployment.Render, out);
  if (!ran) {
    applied.Failed = ran.error();
    return;
  }
  applied.Deployed = std::move(*ran);
  auto down = WaitForServices(installer, redeployment.Wait, redeployment.Watcher);
  if (!down) {
    applied.Failed = base::Error::Wrap("the services cannot be verified", down.error());
  } else if (!down->empty()) {
    applied.NotRunning = std::move(*down);
    std::string names;
    for (const auto& service : applied.NotRunning) names += (names.empty() ? "" : ", ") + service.Service.Name;
    applied.Failed = base::Error(fmt::format("not running: {}", names));
  }
}

// The values before started again, with the tags the change moved pointed back first.
void restore(Installer& installer, const Redeployment& redeployment, Applied& applied, std::ostream& out) {
  base::LogError("The new values do not run ({}); starting the values before them again", applied.Failed->Text());
  if (auto pointed = PointTags(installer, installer.Cache->Get().Retagged); !pointed) {
    applied.RestoreFailed = pointed.error();
  } else if (auto restored = redeployed(installer, *redeployment.Previous, redeployment.Render, out); !restored) {
    applied.RestoreFailed = restored.error();
  } else if (auto down = WaitForServices(installer, redeployment.Wait); !down || !down->empty()) {
    applied.RestoreFailed = down ? base::Error(fmt::format("{} services do not run", down->size())) : down.error();
  }
  if (applied.RestoreFailed)
    base::LogError("The values before do not run either: {}", applied.RestoreFailed->Text());
  else if (auto cleared = clearChange(installer); !cleared)
    base::LogWarning("The values before run again, but the cache still says a change is under way: {}",
                     cleared.error().Text());
}

}  // namespace

EngineSettingsDecision PendingEngineSettings(Installer& installer) {
  return DecideEngineSettings(installer, false, "", std::nullopt);
}

Applied CarryOut(Installer& installer, const Redeployment& redeployment, std::ostream& out) {
  Applied applied;
  // The engine's settings as decided before anything changes, as the dry run shows them; the
  // services' steps are compose's own.
  Plan carried{redeployment.What.empty() ? "redeploy" : redeployment.What};
  if (redeployment.Engine) PlanEngineSettings(*redeployment.Engine, carried);
  LogPlan(carried);
  installer.ConvergeLimit = ConvergeLimitFor(redeployment.Wait);
  // Redeploy brings them into force before compose.
  if (redeployment.Engine)
    if (auto noted = NoteEngineRestart(installer, *redeployment.Engine); !noted) {
      applied.Failed = base::Error::Wrap("the engine's pending settings cannot be recorded", noted.error());
      return applied;
    }
  if (auto marked = markChanging(installer, redeployment.What); !marked) {
    applied.Failed = base::Error::Wrap("the change cannot be recorded in the cache before it starts", marked.error());
    return applied;
  }
  if (auto pointed = pointTags(installer, redeployment.PointBack, redeployment.What); !pointed)
    applied.Failed = base::Error::Wrap("the tags cannot be pointed back at the images the values ran", pointed.error());
  else
    startAndWait(installer, redeployment, applied, out);
  if (!applied.Failed || !redeployment.Previous) return applied;
  // Their output goes with the containers (on a swarm, the tasks) the values before replace.
  for (auto& service : applied.NotRunning)
    if (auto logs = installer.Client->Logs(std::nullopt, service.Service.Id, kNotRunningLogLines))
      service.Output = std::move(*logs);
  restore(installer, redeployment, applied, out);
  return applied;
}

}  // namespace vek::actions
