// The station's side of an install: the enrolment with the one-time token, the journal of
// each step (what lets a second run go on from where the first stopped) and the end report.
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

std::expected<void, base::Error> Install::StartInstalation() {
  auto station =
      service::StartInstall(*installer.HTTPClient, installer.Configuration->General->VEKURL, installer.Token);
  if (!station) return std::unexpected(station.error());
  VAVE = std::make_shared<service::VAVE>(std::move(*station));
  return {};
}

std::expected<void, base::Error> Install::RecordEnrolment() {
  // The token is spent now: the service's answer (the station, its secret and token) and the
  // journal that lets a second run finish reach the disk in one write, before anything else.
  state::Cache record = installer.Cache->Get();
  record.TunnelID = VAVE->TunnelID;
  record.Metadata = VAVE->Metadata;
  record.Secret = VAVE->Secret;
  record.Agents = VAVE->Agents;
  auto recorded = writeStep(record, state::Journal::kStepEnrolled);
  if (recorded) return {};
  base::LogError("The station is enrolled, but the install cannot be recorded: {}", recorded.error().Text());
  std::string tunnel = VAVE ? VAVE->TunnelID : "";
  return std::unexpected(base::Error(fmt::format(
      "The station {} is enrolled with the service, but this installation cannot be recorded in the installer's "
      "cache ({}); nothing was pulled or started. The one-time token is spent and this host does not hold the "
      "station's token: once the cause is mended, get a new one-time token (and remove the station {} in the "
      "service) and run install again",
      tunnel, recorded.error().Text(), tunnel)));
}

void Install::Resume(const state::Journal& journal) {
  state::Cache record = installer.Cache->Get();
  VAVE = std::make_shared<service::VAVE>();
  VAVE->TunnelID = record.TunnelID;
  VAVE->Secret = record.Secret;
  VAVE->Token = journal.StationToken;
  VAVE->Metadata = record.Metadata ? record.Metadata : std::make_shared<service::InstallerMetadata>();
  VAVE->Agents = record.Agents ? record.Agents : std::make_shared<service::Agents>();
}

std::expected<void, base::Error> Install::RecordStep(const char* step) {
  return writeStep(installer.Cache->Get(), step);
}

std::expected<void, base::Error> Install::writeStep(state::Cache record, const char* step) {
  auto journal =
      record.Install ? std::make_shared<state::Journal>(*record.Install) : std::make_shared<state::Journal>();
  journal->Step = step;
  if (VAVE) journal->StationToken = VAVE->Token;
  journal->Network = NetworkID;
  journal->Subnet = Subnet;
  journal->IPV4Only = IPV4Only;
  journal->Activated = Activated;
  journal->Values = std::make_shared<deploy::Values>(Values);
  record.Install = journal;
  record.Engine = installer.Engine == runtime::EngineKind::Docker ? "" : runtime::EngineName(installer.Engine);
  auto written = installer.Cache->Update(record);
  base::LogDebug("Installation step recorded: {}", step);
  // A debugging aid: a run killed right after the named step, as a power cut would leave it.
  if (installer.ProcessEnv.Get("VEK_DEBUG_KILL_AFTER") == step) ::kill(::getpid(), SIGKILL);
  return written;
}

std::expected<void, base::Error> Install::EndInstall(bool activate) {
  service::VAVE_END report;
  report.Success = InstallStatus;
  report.Activate = activate;
  report.Statistics = false;
  report.OsVersion = installer.Host.OsName + " " + installer.Host.OsVersion;
  report.Version = base::kInstallationVersion;
  auto ended = service::EndInstall(*installer.HTTPClient, installer.Configuration->General->VEKURL,
                                   VAVE ? VAVE->Token : "", report);
  if (!ended) return ended;
  clear(installer);
  return {};
}

std::expected<void, base::Error> Install::recordFor(const char* step) {
  if (installer.Environmnet && installer.Environmnet->Public) return {};
  auto recorded = RecordStep(step);
  if (recorded) return {};
  base::LogError("{}", recorded.error().Text());
  return std::unexpected(base::Error(fmt::format(
      "The step \"{}\" of the installation of station {} cannot be recorded in the installer's cache (the steps "
      "before it are): {}",
      step, VAVE ? VAVE->TunnelID : "", recorded.error().Text())));
}

}  // namespace vek::actions
