#include "vek/actions/install_inputs.hpp"

#include "vek/deploy/merge.hpp"

namespace vek::actions {

std::expected<InstallInputs, base::Error> PrepareInstall(const state::Cache& record, bool isPublic,
                                                         const deploy::Values& defaults, const deploy::Values& given,
                                                         const std::string& subnet, bool ipv4Only) {
  InstallInputs inputs;
  inputs.Public = isPublic;
  inputs.Journal = record.Install;
  inputs.Resuming = !isPublic && record.Install && record.Install->Resumable();
  const bool journalled = inputs.Resuming && record.Install->Values && !record.Install->Values->is_null();
  auto merged = deploy::CoalesceValues(journalled ? *record.Install->Values : defaults, given);
  if (!merged) return std::unexpected(merged.error());
  inputs.Values = std::move(*merged);
  inputs.Subnet = subnet.empty() && inputs.Resuming ? record.Install->Subnet : subnet;
  inputs.IPV4Only = ipv4Only || (inputs.Resuming && record.Install->IPV4Only);
  return inputs;
}

}  // namespace vek::actions
