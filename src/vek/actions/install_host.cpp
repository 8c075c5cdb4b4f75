// The install's changes to the host, each carrying out what the install decided before it
// changed anything: the engine's settings, the asset folder, the network; then the images, the
// start, the cache and the wait for the services.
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

constexpr const char* kDefaultNetwork = "vek_default";

// Keeps only the text of the cause, put under the name of the resource that failed, so the steps
// below report failures in one form.
base::Error generic(const std::string& resource, const base::Error& cause) {
  return base::NewGenericError(resource, cause.Text());
}

}  // namespace

// Settles the settings without writing them; InitInstallation carries them out. The proxy stays
// unset unless AskedProxy is there, so configureProxy has to come first when a proxy was asked
// for.
std::expected<EngineSettingsDecision, base::Error> Install::decideEngineSettings() {
  std::optional<runtime::EngineProxy> proxy;
  if (AskedProxy) {
    auto wanted = EngineProxyFor(installer, AskedProxy.get(), Subnet);
    if (!wanted) return std::unexpected(wanted.error());
    proxy = *wanted;
  }
  return DecideEngineSettings(installer, true, runtime::kDockerConfigFolder, proxy);
}

// Ownership changes only while the folder is still empty; once it has contents, a repeated install
// leaves the owners as they are. A folder that cannot be looked into ends the step with an error.
std::expected<void, base::Error> Install::modifyOwnerOfFolder(const std::string& folder) {
  auto empty = base::IsEmpty(folder);
  if (!empty) return std::unexpected(generic(folder, empty.error()));
  if (*empty) {
    base::LogDebug("Asset folder {} is empty, changing user and group", folder);
    std::ignore = base::Chown(installer.Configuration->General->AppPath + "/var/", 1010, 1010, true);
  } else {
    base::LogDebug("Asset folder {} is not empty, skipping chown command", folder);
  }
  return {};
}

// A network that is not there counts as success, so the step can be repeated. The engine is asked
// for the ID first, since the deletion goes by ID and not by name.
std::expected<void, base::Error> Install::removeDefaultNetwork() {
  auto& client = *installer.Client;
  if (!client.IsNetworkExists(std::nullopt, kDefaultNetwork)) return {};
  std::string id = client.GetNetworkID(std::nullopt, kDefaultNetwork);
  if (auto removed = client.DeleteNetwork(std::nullopt, id); !removed)
    return std::unexpected(generic(std::string(kDefaultNetwork) + " docker network", removed.error()));
  return {};
}

// Stops at the first failure and does not undo the steps already done. NetworkID is set last, so
// it is filled only when everything before it succeeded.
std::expected<void, base::Error> Install::InitInstallation(const InstallDecisions& decided) {
  const auto& general = *installer.Configuration->General;
  // The engine takes the drop-in up with the daemon settings: one decision, one restart for both.
  // An address the engine picks is not known yet.
  const EngineSettingsDecision& engine = decided.Engine;
  if (auto written = WriteDaemonSettings(installer, engine); !written)
    return std::unexpected(generic("Docker daemon configuration", written.error()));
  // Exactly one branch runs, and both get the same engine decision: with a proxy its settings are
  // applied, without one only the restart is noted.
  if (AskedProxy) {
    if (auto applied = ApplyProxy(installer, AskedProxy, engine); !applied) {
      base::LogError("{}", applied.error().Text());
      return std::unexpected(base::Error("can not save proxy configuration data to the folder."));
    }
  } else if (auto noted = NoteEngineRestart(installer, engine); !noted) {
    return std::unexpected(generic("Docker daemon configuration", noted.error()));
  }
  // Comes after the daemon settings and the proxy are written, so that a restart finds both in
  // place, and before the network work below, which needs the engine running.
  if (auto restarted = ApplyEngineChanges(installer); !restarted)
    return std::unexpected(generic("Docker daemon", restarted.error()));

  base::LogDebug("Creating folder {}", general.AssetPath);
  if (auto made = base::CreateFolder(general.AssetPath, 0775); !made)
    return std::unexpected(base::NewCanNotCreateFolder(general.AssetPath, made.error().Text()));
  base::LogDebug("Folder {} created", general.AssetPath);
  if (auto owned = modifyOwnerOfFolder(general.AssetPath); !owned) return owned;

  // Secrets are masked before the values are turned into text, because the log would otherwise
  // keep them readable.
  base::LogDebug("Init instalation with values: {}", deploy::ToJSON(deploy::MaskSecrets(Values)));

  // No enrolment fills VAVE on a public checkpoint, so it is made here, before DownloadImages
  // reads its agents. SaveCache later starts from the cached record and does not set Public
  // itself.
  if (installer.Environmnet && installer.Environmnet->Public) {
    VAVE = std::make_shared<service::VAVE>();
    VAVE->Agents = std::make_shared<service::Agents>(PublicAgents());
    state::Cache record = installer.Cache->Get();
    record.Agents = VAVE->Agents;
    record.Public = true;
    std::ignore = installer.Cache->Update(record);
  }

  if (auto removed = removeDefaultNetwork(); !removed) return removed;
  // A network the checkpoint cannot run on was refused when it was decided.
  auto id = MakeNetworkAsDecided(installer, decided.Network, IPV4Only);
  if (!id) return std::unexpected(id.error());
  // Only a replaced network is worth telling the operator about; the text is the reason the
  // decision gave.
  if (decided.Network.What == NetworkDecision::Kind::Replace) Notices.push_back(decided.Network.Why);
  NetworkID = *id;
  base::LogDebug("Using internal network ID: {}", NetworkID);
  return {};
}

std::expected<void, base::Error> Install::DownloadImages(const runtime::PullOptions& options) {
  const service::Agents* agents = VAVE ? VAVE->Agents.get() : nullptr;
  // Stands in when there is no station or it has no agents, so the image list is always worked out
  // from a valid object.
  static const service::Agents none;
  auto images = ImagesNeeded(installer, Values, agents ? agents : &none);
  // From a bundle every image comes from it (loaded before the enrolment): one it lacks is an
  // error, never a pull.
  if (Offline) return Offline->Holds(images);
  // CheckRoom asked before the enrolment with the images known then; this asks again with the
  // station's agents counted in.
  if (auto room = CheckRoomForImages(installer, images, false); !room) return room;
  return runtime::PullImagesLocally(images, installer.Client->GetClient(), options);
}

// Needs InitInstallation first: a public checkpoint is refused while NetworkID is blank. Values
// are replaced only after a successful start, so a failure leaves them unrendered.
std::expected<void, base::Error> Install::Run(std::ostream& out) {
  bool isPublic = installer.Environmnet && installer.Environmnet->Public;
  if (isPublic) {
    // A public checkpoint's services resolve through its own resolver, started first.
    if (NetworkID.empty())
      return std::unexpected(base::Error("Network ID is blank. Can not continue with installation ..."));
    auto resolver = runtime::Parse(Values).Get("pdns");
    if (!resolver) return std::unexpected(base::Error("the values hold no pdns resolver"));
    const std::string network = installer.Configuration->NetworkName();
    // The resolver joins the checkpoint network by ID and name; its address is then looked up
    // under that same name and goes into the rendering as DNSIP.
    resolver->GetNetwotkOptions() = {NetworkID, network};
    std::string id = installer.Client->Create(std::nullopt, *resolver);
    auto address = installer.Client->GetContainerIP(std::nullopt, id, network);
    if (!address) return std::unexpected(address.error());
    DNSIP = *address;
  }
  auto rendered = RenderAndStart(installer, Values, RenderInputs{isPublic, DNSIP}, out);
  if (!rendered) return std::unexpected(rendered.error());
  Values = std::move(*rendered);  // as rendered: what the cache and the journal keep
  return {};
}

// Builds on the record already cached, so fields not set here survive. It belongs after Run, which
// supplies the rendered values and the resolver's address.
std::expected<void, base::Error> Install::SaveCache() {
  state::Cache record = installer.Cache->Get();
  if (VAVE) {
    record.TunnelID = VAVE->TunnelID;
    record.Metadata = VAVE->Metadata;
    record.Secret = VAVE->Secret;
  }
  record.UpdateAgents(Values);
  record.SetValues(std::make_shared<deploy::Values>(Values));
  record.DNSIP = DNSIP;
  // Docker is stored as an empty string and another engine by its name, so a reader must take
  // empty as Docker.
  record.Engine = installer.Engine == runtime::EngineKind::Docker ? "" : runtime::EngineName(installer.Engine);
  record.Versions = installer.Versions ? installer.Versions->GetVersions() : nullptr;
  record.ImagesFrom = installer.NoRegistry ? "bundle" : "";
  record.Deployed = static_cast<std::int64_t>(std::time(nullptr));
  return installer.Cache->Update(record);
}

// An error means the wait itself failed and leaves NotRunning untouched. Otherwise the list is
// replaced: two services not ready give two entries and false, an empty list gives true.
std::expected<bool, base::Error> Install::VerifyInstallation() {
  auto found = WaitForServices(installer, Wait, Watcher);
  if (!found) return std::unexpected(found.error());
  NotRunning = std::move(*found);
  return NotRunning.empty();
}

}  // namespace vek::actions
