#include "vek/actions/proxy_change.hpp"

#include "vek/actions/rendering.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/logger.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/daemon.hpp"

namespace vek::actions {

std::expected<void, base::Error> Proxy::RestartDockerDeamon() {
  std::ignore = runtime::ReloadSystemCtl(RunCommand);
  std::ignore = runtime::RestartDocker(RunCommand);  // logged there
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
