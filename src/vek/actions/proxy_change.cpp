#include "vek/actions/proxy_change.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/redeploy.hpp"
#include "vek/actions/redeploy_plan.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/daemon.hpp"

namespace vek::actions {

namespace {

// A stored values tree keeps the proxy it was rendered with.
std::shared_ptr<deploy::Values> withoutProxy(const std::shared_ptr<deploy::Values>& values) {
  if (!values || !values->is_object()) return values;
  auto global = values->find("global");
  if (global == values->end() || !global->is_object()) return values;
  auto proxy = global->find("proxy");
  if (proxy == global->end() || !proxy->is_object()) return values;
  auto blanked = std::make_shared<deploy::Values>(*values);
  for (const char* key : {"host", "port", "user", "password", "noProxy"}) (*blanked)["global"]["proxy"][key] = "";
  return blanked;
}

// Every stored tree (the current one, the history's and the install journal's) without the
// proxy, so that neither a rollback nor a resumed install brings it or its password back.
void blankStoredProxy(state::Cache& record) {
  record.SetValues(withoutProxy(record.GetValues()));
  for (auto& earlier : record.History) earlier = withoutProxy(earlier);
  if (record.Install && record.Install->Values) {
    record.Install = std::make_shared<state::Journal>(*record.Install);
    record.Install->Values = withoutProxy(record.Install->Values);
  }
}

}  // namespace

std::expected<void, base::Error> ApplyProxy(Installer& installer, std::shared_ptr<service::Proxy> proxy,
                                            const EngineSettingsDecision& decision) {
  // The installer's own requests and the services keep to the engine's NO_PROXY too.
  if (proxy && decision.Proxy) proxy->NoProxy = decision.Proxy->NoProxy;
  if (auto written = WriteProxyFiles(decision); !written)
    return std::unexpected(base::Error::Wrap("the Docker proxy configuration cannot be saved", written.error()));
  installer.DropInChanged = installer.DropInChanged || decision.Restart.Reload;
  installer.DaemonChanged = installer.DaemonChanged || decision.Restart.Restart;

  state::Cache record = installer.Cache->Get();
  record.AddProxy(proxy);
  if (!proxy) blankStoredProxy(record);
  // Until the engine has restarted with it, the next run must not take the file for done.
  if (auto mark = installer.EnginePendingMark(); !mark.empty()) record.EnginePending = mark;
  if (auto saved = installer.Cache->Update(record); !saved)
    return std::unexpected(base::Error::Wrap("the proxy cannot be saved in the cache", saved.error()));
  base::LogDebug("Proxy configuration saved to cache");
  installer.UseProxy(proxy);
  return {};
}

Redeployment Proxy::redeployment() const {
  // The stored values, so the operator's own ones stay (the stored tree itself is not changed),
  // with the profile the checkpoint was installed with: a public one has no tunnel client, and
  // its exporter takes the proxy. The engine's settings are its own, brought in first (Save).
  return {StoredValues(installer, deploy::EmptyTable()), {false, DNSIP}, Wait, Watcher};
}

}  // namespace vek::actions

namespace vek::actions {

std::string CheckpointSubnet(const Installer& installer) {
  auto journal = installer.Cache->Get().Install;
  return journal ? journal->Subnet : "";
}

std::expected<void, base::Error> Proxy::Prepare(std::shared_ptr<service::Proxy> proxy) {
  auto wanted = EngineProxyFor(installer, proxy.get(), CheckpointSubnet(installer));
  if (!wanted) return std::unexpected(wanted.error());
  if (proxy) proxy->NoProxy = wanted->NoProxy;
  Wanted = std::move(proxy);
  Engine = DecideEngineSettings(installer, false, "", *wanted);
  return {};
}

std::expected<void, base::Error> Proxy::Save() {
  Plan carried{"proxy"};
  PlanEngineSettings(*Engine, carried);
  LogPlan(carried);
  return ApplyProxy(installer, Wanted, *Engine);
}

std::expected<Plan, base::Error> Proxy::MakePlan() {
  // The services render with the proxy the cache is to hold.
  RedeployPlan what{"proxy", false};
  what.Engine = &*Engine;
  what.Record = installer.Cache->Get();
  what.Record->AddProxy(Wanted);
  auto plan = PlanRedeploy(installer, redeployment(), what);
  if (plan)
    plan->Add("files", "write", installer.Configuration->General->CacheFolder + "/cache.json",
              Wanted ? "the proxy, its password with it (the file is root's, 0600)" : "no proxy any more");
  return plan;
}

}  // namespace vek::actions
