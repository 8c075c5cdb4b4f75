// What an install finds out before the one-time token is spent, and before it changes the
// host: a checkpoint already there, the proxy asked for, the service's endpoints, the registry's
// login, the room on the data root and whether the values render and compose takes them.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <sstream>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/install.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/proxy_change.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/deploy/merge.hpp"
#include "vek/deploy/secrets.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/runtime/components.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/daemon.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/exchanges.hpp"
#include "vek/service/registry_login.hpp"

namespace vek::actions {
namespace {

constexpr const char* kSchedulerBody = R"({"status": 0, "message": "OK"})";

// Logs a refusal at error level and hands it on.
base::Error refusedLogged(base::Error e) {
  base::LogError("{}", e.Text());
  return e;
}

}  // namespace

std::expected<bool, base::Error> Install::IsAlreadyInstalled() {
  auto ids = installer.Client->GetAll(std::nullopt, true);
  if (!ids) return std::unexpected(ids.error());
  return !ids->empty();
}

std::expected<void, base::Error> Install::RunHTTPSanityChecks() {
  const auto& general = *installer.Configuration->General;
  const service::HTTPClient& client = *installer.HTTPClient;
  struct Probe {
    std::string url;
    bool post;
    const char* failure;
    bool registry = false;
  } probes[] = {
      {general.VEKURL, false, "VEK API endpoint error: {}"},
      {general.RegistryURL, false, "VEK Registry return error: {}", true},
      {general.AsyncURL, true, "VEK scheduler endpoint return error: {}"},
  };
  for (const auto& probe : probes) {
    if (Offline && probe.registry) continue;  // the images come from the bundle
    base::LogDebug("Running HEAD request to URL: {}", probe.url);
    auto response =
        probe.post ? client.POST(client.DeadlineFromNow(), probe.url, service::GetHeadersForScheduler(), kSchedulerBody)
                   : client.HEAD(probe.url, service::EmptyHeaders());
    if (!response) {
      base::LogDebug("Received response with error: {}", response.error().Text());
      return std::unexpected(response.error());
    }
    if (response->StatusCode >= 402) {
      base::LogDebug("Received response with bad status code: {}", response->StatusCode);
      return std::unexpected(
          base::Error(fmt::format(fmt::runtime(probe.failure), service::PrepareHttpLogMessage(probe.url, *response))));
    }
  }
  return {};
}

std::expected<void, base::Error> Install::CheckRegistryLogin() { return actions::CheckRegistryLogin(installer); }

std::expected<void, base::Error> Install::CheckRoom(const deploy::Values& deployed) {
  return CheckRoomForImages(installer, ImagesBeforeEnrolment(installer, deployed), true);
}

std::expected<void, base::Error> Install::CheckRenders(const deploy::Values& deployed) {
  // On a copy of the application: the run renders again once the station is known.
  std::ostringstream told;
  auto rendered = renderDeployment(installer, deployed, RenderInputs{false, ""}, told);
  auto refused = [](const base::Error& why) {
    return std::unexpected(base::Error(fmt::format(
        "The values cannot be deployed: {}. Mend them (--set, --values) and run install again; the one-time token "
        "was not used",
        why.Text())));
  };
  if (!rendered) return refused(rendered.error());
  if (auto accepted = CheckComposeAccepts(installer, rendered->Env, rendered->Compose, {runtime::ProfileFor(false)});
      !accepted)
    return refused(accepted.error());
  return {};
}

std::expected<void, base::Error> Install::CheckNotInstalled() {
  base::LogDebug("Trying to verify if instalation is exist");
  auto exists = IsAlreadyInstalled();
  if (!exists) {
    base::LogError("{}", exists.error().Text());
    return std::unexpected(
        base::Keyed("Can not verify current state of instalation ...", "errorCanNotVerifyCurrentInstalation"));
  }
  if (runtime::CheckCurrentInstalation(*installer.Configuration) && *exists)
    return std::unexpected(
        refusedLogged(base::Keyed("Instalation exist, please use update command instead of install or uninstall first",
                                  "errorInstalationExist")));
  // A finished install whose services are stopped is still this host's station: a new one-time
  // token would enrol a second station and drop the first one's token.
  state::Cache record = installer.Cache->Get();
  if (record.Install && record.Install->Finished() && !record.TunnelID.empty())
    return std::unexpected(refusedLogged(base::Error(fmt::format(
        "The checkpoint of station {} is installed on this host (its services may be stopped): run start to start "
        "it again, or uninstall first to install a new station",
        record.TunnelID))));
  return {};
}

std::expected<void, base::Error> Install::configureProxy(InstallProgress& progress) {
  base::LogDebug("Proxy is enabled");
  // An entry the engine's NO_PROXY cannot take is refused before the proxy is asked for.
  if (auto noProxy = NoProxyList(installer, ""); !noProxy) return std::unexpected(refusedLogged(noProxy.error()));
  if (!progress.AskProxy) return std::unexpected(base::Error("the proxy was asked for, and nobody can give it"));
  auto proxy = progress.AskProxy();
  if (!proxy) return std::unexpected(proxy.error());
  // The probes, the registry login and the version question go through it; a run refused by
  // any of them leaves the engine's files as they were.
  AskedProxy = std::make_shared<service::Proxy>(std::move(*proxy));
  auto noProxy = NoProxyList(installer, Subnet);
  if (!noProxy) return std::unexpected(refusedLogged(noProxy.error()));
  AskedProxy->NoProxy = *noProxy;
  installer.UseProxy(AskedProxy);
  return {};
}

}  // namespace vek::actions
