#include "vek/actions/proxy_change.hpp"

#include "vek/actions/rendering.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/logger.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/daemon.hpp"

namespace vek::actions {

namespace {

// The stored values tree keeps the proxy it was rendered with.
void blankStoredProxy(state::Cache& record) {
  auto values = record.GetValues();
  if (!values || !values->is_object()) return;
  auto global = values->find("global");
  if (global == values->end() || !global->is_object()) return;
  auto proxy = global->find("proxy");
  if (proxy == global->end() || !proxy->is_object()) return;
  auto blanked = std::make_shared<deploy::Values>(*values);
  for (const char* key : {"host", "port", "user", "password"}) (*blanked)["global"]["proxy"][key] = "";
  record.SetValues(blanked);
}

}  // namespace

std::expected<void, ProxyFailure> ApplyProxy(Installer& installer, std::shared_ptr<service::Proxy> proxy) {
  state::Cache record = installer.Cache->Get();
  record.AddProxy(proxy);
  if (!proxy) blankStoredProxy(record);
  std::ignore = installer.Cache->Update(record);
  base::LogDebug("Proxy configuration saved to cache");
  installer.UseProxy(proxy);

  const std::string& dropIn = installer.Configuration->General->DockerProxyPath;
  if (!proxy) {
    runtime::RemoveProxyFile(dropIn);
  } else if (std::string url = proxy->GetURL(); runtime::ReadProxyDropIn(dropIn) != url) {
    if (auto written = runtime::WriteProxyConfToFile(dropIn, url); !written)
      return std::unexpected(ProxyFailure{ProxyStep::DropIn, written.error()});
  }
  if (auto restarted = RestartEngine(installer); !restarted)
    return std::unexpected(ProxyFailure{ProxyStep::Reload, restarted.error()});
  return {};
}

std::expected<void, base::Error> RestartEngine(Installer& installer) {
  if (auto reloaded = runtime::ReloadSystemCtl(installer.RunCommand); !reloaded) return reloaded;
  std::ignore = runtime::RestartDocker(installer.RunCommand);  // logged there
  return {};
}

std::expected<void, base::Error> Proxy::Run(std::ostream& out) {
  base::LogDebug("Blank builder created.");
  auto builder = runtime::NewBuilder();
  builder.SetVAVEProfile();
  base::LogDebug("VAVE profile was set to builder.");
  // The stored values, so the operator's own ones stay; the stored tree itself is not changed.
  InitUpdate(installer, deploy::EmptyTable());
  std::string dnsIP = DNSIP.empty() ? installer.Cache->Get().DNSIP : DNSIP;
  base::LogDebug("Starting preparing template ...");
  if (auto rendered = prepareTemplate(installer, RenderInputs{false, dnsIP}, out); !rendered) return rendered;
  if (auto ran = composeWithTimeLimit(installer, builder.Build()); !ran) return ran;
  clear(installer);
  return {};
}

}  // namespace vek::actions
