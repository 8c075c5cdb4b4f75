// What install would do, against the host as it is: the same stages and decisions as the
// install itself, shown instead of carried out. Nothing is sent to the service.

#include <fmt/format.h>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/install.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/actions/plan.hpp"
#include "vek/deploy/merge.hpp"

namespace vek::actions {

std::expected<Install::InstallStage, base::Error> Install::prepare(const deploy::Values& values) {
  // An enrolled station whose install did not finish is taken up again; anything else is a
  // new installation, refused while a checkpoint is there.
  auto inputs = PrepareInstall(installer.Cache->Get(), installer.Environmnet && installer.Environmnet->Public,
                               installer.Application->Values, values, Subnet, IPV4Only);
  if (!inputs) return std::unexpected(inputs.error());
  InstallStage stage;
  static_cast<InstallInputs&>(stage) = std::move(*inputs);
  stage.Next = stage.Resuming ? InstallNext::Continue : InstallNext::RunAgain;
  Subnet = stage.Subnet;
  IPV4Only = stage.IPV4Only;
  Values = stage.Values;
  return stage;
}

std::expected<InstallDecisions, base::Error> Install::decide(const InstallStage& stage) {
  auto engine = decideEngineSettings();
  if (!engine) return std::unexpected(engine.error());
  auto network = ReadNetworkDecision(installer, stage.Subnet, true);
  if (!network) return std::unexpected(network.error());
  return InstallDecisions{std::move(*engine), std::move(*network)};
}

void PlanInstallHost(const InstallDecisions& decided, Plan& plan) {
  PlanEngineSettings(decided.Engine, plan);
  PlanNetworkDecision(decided.Network, plan);
}

std::expected<Plan, base::Error> Install::MakePlan(const deploy::Values& values) {
  Plan plan{"install"};
  state::Cache record = installer.Cache->Get();
  auto prepared = prepare(values);
  if (!prepared) return std::unexpected(prepared.error());
  const InstallStage& stage = *prepared;
  if (!stage.Resuming)
    if (auto fresh = CheckNotInstalled(); !fresh) return std::unexpected(fresh.error());
  // The decisions the install carries out; the network's is shown with the deployment.
  auto decided = decide(stage);
  if (!decided) return std::unexpected(decided.error());
  PlanEngineSettings(decided->Engine, plan);

  DeploymentPlanInputs inputs;
  if (stage.Public) {
    // As the install records them for a public checkpoint.
    record.Agents = std::make_shared<service::Agents>(PublicAgents());
    record.Public = true;
    inputs.Record = record;
  } else if (stage.Resuming) {
    plan.Add("exchange", "keep", "enrolment",
             fmt::format("the recorded station {} goes on from step {}: no token is sent", record.TunnelID,
                         stage.Journal->Step));
  } else {
    plan.Add("exchange", "send", "enrolment (start-install)",
             installer.Token.empty()
                 ? "the one-time token is redeemed for a station (--dry-run sent nothing; the install needs --token)"
                 : "the one-time token is redeemed for a station (--dry-run sent nothing)");
  }
  inputs.Values = stage.Values;
  inputs.BeforeEnrolment = !stage.Public && !stage.Resuming;
  // From a bundle: checked now as the install checks it, loaded then; no registry is asked.
  if (!BundleFolder.empty()) {
    auto bundle = OfflineBundle::Open(installer, BundleFolder, ImagesBeforeEnrolment(installer, stage.Values));
    if (!bundle) return std::unexpected(bundle.error());
    if (auto loaded = bundle->Plan(installer, plan, inputs); !loaded) return std::unexpected(loaded.error());
  }
  inputs.Public = stage.Public;
  inputs.DNSIP = record.DNSIP;
  inputs.Network = decided->Network;
  if (auto planned = PlanDeployment(installer, inputs, plan); !planned) return std::unexpected(planned.error());
  if (!stage.Public)
    plan.Add("exchange", "send", "end report (end-install)", "the result, and whether the station is activated");
  plan.Add("files", "write", installer.Configuration->General->CacheFolder + "/cache.json",
           "the install's journal, step by step");
  return plan;
}

}  // namespace vek::actions
