#include "vek/actions/redeploy.hpp"

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/rendering.hpp"

namespace vek::actions {

std::expected<void, base::Error> Redeploy(Installer& installer, const RedeployInputs& inputs, std::ostream& out) {
  if (auto applied = ApplyEngineChanges(installer); !applied) return applied;
  const state::Cache record = installer.Cache->Get();
  RenderInputs render{record.Public, inputs.DNSIP.empty() ? record.DNSIP : inputs.DNSIP};
  render.Kerberos = inputs.Kerberos;
  if (auto ran = RenderAndStart(installer, render, out); !ran) return ran;
  clear(installer);
  return {};
}

}  // namespace vek::actions
