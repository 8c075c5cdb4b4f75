#include "vek/actions/redeploy.hpp"

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/rendering.hpp"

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

}  // namespace vek::actions
