#include "vek/actions/install.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>

#include "vek/actions/image_room.hpp"
#include "vek/actions/proxy_change.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/deploy/merge.hpp"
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
constexpr const char* kSchedulerBody = R"({"status": 0, "message": "OK"})";

base::Error generic(const std::string& resource, const base::Error& cause) {
  return base::NewGenericError(resource, cause.Text());
}

// An address range in prefix notation: an IPv4 or IPv6 address, "/", a prefix length that fits.
bool validSubnet(const std::string& subnet) {
  auto slash = subnet.find('/');
  if (slash == std::string::npos) return false;
  std::string address = subnet.substr(0, slash);
  std::string_view bits = std::string_view(subnet).substr(slash + 1);
  unsigned char buf[16];
  int limit = 0;
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1)
    limit = 32;
  else if (::inet_pton(AF_INET6, address.c_str(), buf) == 1)
    limit = 128;
  else
    return false;
  int length = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), length);
  return ec == std::errc() && end == bits.data() + bits.size() && !bits.empty() && length >= 0 && length <= limit;
}

// A deadline of the configured request time-out for the POST requests.
service::Deadline postDeadline(const service::HTTPClient& client) {
  return std::chrono::steady_clock::now() + client.GetTimeout();
}

}  // namespace

service::Agents PublicAgents() { return service::Agents{1, 1, 1, 1, 1, 1, 1, 1}; }

std::expected<void, base::Error> Install::configureDockerDaemon() {
  auto settings = runtime::CreateConfig(*installer.Configuration);
  auto saved = runtime::SaveConfigToFile(settings.Type, settings.Config, kDockerConfigFolder);
  if (!saved) return std::unexpected(generic("Docker daemon configuration", saved.error()));
  installer.DaemonChanged = installer.DaemonChanged || *saved;
  if (auto marked = installer.MarkEngineChanges(); !marked)
    return std::unexpected(generic("Docker daemon configuration", marked.error()));
  return {};
}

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

std::expected<void, base::Error> Install::removeDefaultNetwork() {
  auto& client = *installer.Client;
  if (!client.IsNetworkExists(std::nullopt, kDefaultNetwork)) return {};
  std::string id = client.GetNetworkID(std::nullopt, kDefaultNetwork);
  if (auto removed = client.DeleteNetwork(std::nullopt, id); !removed)
    return std::unexpected(generic(std::string(kDefaultNetwork) + " docker network", removed.error()));
  return {};
}

std::expected<std::string, base::Error> Install::createNetwork(const std::string& name, const std::string& subnet) {
  if (!subnet.empty() && !validSubnet(subnet))
    return std::unexpected(base::Error(fmt::format("subnet {} is not valid", subnet)));
  auto& client = *installer.Client;
  auto [driver, scope] = client.NetworkKind();
  auto found = client.InspectNetwork(std::nullopt, name);
  if (!found)
    return std::unexpected(base::Error::Wrap(fmt::format("the network {} cannot be read", name), found.error()));
  if (*found) {
    const runtime::NetworkFacts& existing = **found;
    if (existing.Driver == driver && existing.Scope == scope) {
      base::LogDebug("Found existing network with ID {}", existing.Id);
      return existing.Id;
    }
    // A network of another kind (a bridge left by a checkpoint on one engine, now on a swarm)
    // would be found by compose only to be refused after the pulls.
    if (existing.Containers > 0)
      return std::unexpected(base::Error(fmt::format(
          "the network {} on this engine has the driver {} (scope {}) and {} container(s) use it, but the checkpoint "
          "here needs the driver {} (scope {}); disconnect or remove those containers and the network (docker "
          "network inspect {}; docker network rm {}), then run install again",
          name, existing.Driver, existing.Scope, existing.Containers, driver, scope, name, name)));
    if (auto removed = client.DeleteNetwork(std::nullopt, existing.Id); !removed)
      return std::unexpected(
          base::Error::Wrap(fmt::format("the unused {} network {} (scope {}) cannot be replaced by a {} network",
                                        existing.Driver, name, existing.Scope, driver),
                            removed.error()));
    Notices.push_back(
        fmt::format("The unused network {} (driver {}, scope {}) was replaced by one with the driver {} "
                    "(scope {})",
                    name, existing.Driver, existing.Scope, driver, scope));
    base::LogInfo("{}", Notices.back());
  }
  base::LogDebug("Creating {} network", name);
  auto created = client.CreateNetwork(std::nullopt, name, subnet, IPV4Only);
  if (!created)
    return std::unexpected(base::Error::Wrap(
        fmt::format("the {} network {}{} cannot be created (is the subnet free? docker network ls shows the "
                    "engine's networks)",
                    driver, name, subnet.empty() ? "" : " with the subnet " + subnet),
        created.error()));
  return created;
}

std::expected<void, base::Error> Install::InitInstallation(const deploy::Values& values) {
  const auto& general = *installer.Configuration->General;
  if (auto configured = configureDockerDaemon(); !configured) return configured;
  if (auto restarted = ApplyEngineChanges(installer); !restarted)
    return std::unexpected(generic("Docker daemon", restarted.error()));

  base::LogDebug("Creating folder {}", general.AssetPath);
  if (auto made = base::CreateFolder(general.AssetPath, 0775); !made)
    return std::unexpected(base::NewCanNotCreateFolder(general.AssetPath, made.error().Text()));
  base::LogDebug("Folder {} created", general.AssetPath);
  if (auto owned = modifyOwnerOfFolder(general.AssetPath); !owned) return owned;

  base::LogDebug("Init instalation with values: {}", deploy::ToJSON(deploy::MaskSecrets(values)));
  auto merged = deploy::CoalesceValues(installer.Application->Values, values);
  if (!merged) return std::unexpected(generic("Merge custom values to final values list", merged.error()));
  installer.Application->Values = std::move(*merged);

  if (installer.Environmnet && installer.Environmnet->Public) {
    VAVE = std::make_shared<service::VAVE>();
    VAVE->Agents = std::make_shared<service::Agents>(PublicAgents());
    state::Cache record = installer.Cache->Get();
    record.Agents = VAVE->Agents;
    record.Public = true;
    std::ignore = installer.Cache->Update(record);
  }

  if (auto removed = removeDefaultNetwork(); !removed) return removed;
  const auto& docker = *installer.Configuration->Docker;
  // Before the enrolment: a network the checkpoint cannot run on stops the install with the
  // token unspent.
  auto id = createNetwork(docker.Network ? docker.Network->Name : "", Subnet);
  if (!id) return std::unexpected(id.error());
  NetworkID = *id;
  base::LogDebug("Using internal network ID: {}", NetworkID);
  return {};
}

std::expected<void, base::Error> Install::DownloadImages(const runtime::PullOptions& options) {
  const service::Agents* agents = VAVE ? VAVE->Agents.get() : nullptr;
  auto images = runtime::GetImages(installer.Application->Values, agents);
  if (agents && agents->Webdriver > 0 && installer.Application->Browsers)
    images = runtime::AppendBrowserImages(*installer.Application->Browsers, std::move(images));
  if (auto room = CheckRoomForImages(installer, images, false); !room) return room;
  return runtime::PullImagesLocally(images, installer.Client->GetClient(), options);
}

std::expected<void, base::Error> Install::Run(std::ostream& out) {
  base::LogDebug("Blank builder created.");
  auto builder = runtime::NewBuilder();
  bool isPublic = installer.Environmnet && installer.Environmnet->Public;
  if (isPublic) {
    if (NetworkID.empty())
      return std::unexpected(base::Error("Network ID is blank. Can not continue with installation ..."));
    builder.SetPublicProfile();
    base::LogDebug("Public profile was set to builder.");
    auto resolver = runtime::Parse(installer.Application->Values).Get("pdns");
    if (!resolver) return std::unexpected(base::Error("the values hold no pdns resolver"));
    resolver->GetNetwotkOptions().NetworkID = NetworkID;
    std::string id = installer.Client->Create(std::nullopt, *resolver);
    auto address = installer.Client->GetContainerIP(std::nullopt, id);
    if (!address) return std::unexpected(address.error());
    DNSIP = *address;
  } else {
    builder.SetVAVEProfile();
    base::LogDebug("VAVE profile was set to builder.");
  }
  base::LogDebug("Starting preparing template ...");
  if (auto rendered = prepareTemplate(installer, RenderInputs{isPublic, DNSIP}, out); !rendered) return rendered;
  return startDeployment(installer, builder);
}

std::expected<void, base::Error> Install::SaveCache() {
  state::Cache record = installer.Cache->Get();
  if (VAVE) {
    record.TunnelID = VAVE->TunnelID;
    record.Metadata = VAVE->Metadata;
    record.Secret = VAVE->Secret;
  }
  record.UpdateAgents(installer.Application->Values);
  record.SetValues(std::make_shared<deploy::Values>(installer.Application->Values));
  record.DNSIP = DNSIP;
  record.Engine = installer.Engine == runtime::EngineKind::Docker ? "" : runtime::EngineName(installer.Engine);
  record.Versions = installer.Versions ? installer.Versions->GetVersions() : nullptr;
  return installer.Cache->Update(record);
}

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
  } probes[] = {
      {general.VEKURL, false, "VEK API endpoint error: {}"},
      {general.RegistryURL, false, "VEK Registry return error: {}"},
      {general.AsyncURL, true, "VEK scheduler endpoint return error: {}"},
  };
  for (const auto& probe : probes) {
    base::LogDebug("Running HEAD request to URL: {}", probe.url);
    auto response =
        probe.post ? client.POST(postDeadline(client), probe.url, service::GetHeadersForScheduler(), kSchedulerBody)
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

std::expected<void, base::Error> Install::CheckRegistryLogin() {
  const auto& registry = installer.Configuration->General->RegistryURL;
  auto login = runtime::RegistryCredentials::FromEnv(installer.ProcessEnv);
  auto checked = service::CheckRegistryLogin(*installer.HTTPClient, postDeadline(*installer.HTTPClient), registry,
                                             login.Username, login.Password);
  if (!checked) {
    base::LogWarning("The registry login cannot be checked: {}", checked.error().Text());
    return {};
  }
  if (*checked == service::Login::Inconclusive)
    base::LogInfo("The registry's answer does not tell whether it takes the login; the pulls will");
  if (*checked != service::Login::Refused) return {};
  return std::unexpected(
      base::NewInstallerError(fmt::format("the registry {} refused the login of {}", registry, login.Username),
                              "registryLoginRefused", registry, login.Username));
}

std::expected<void, base::Error> Install::CheckRoom(const deploy::Values& values) {
  // The values this run will install with: the defaults with the operator's laid over them.
  auto merged = deploy::CoalesceValues(installer.Application->Values, values);
  const deploy::Values& final = merged ? *merged : installer.Application->Values;
  // The station's agents are known only after the enrolment: the browsers' images, which its
  // webdriver agents need, are weighed as if it had some.
  auto images = runtime::GetImages(final);
  if (installer.Application->Browsers)
    images = runtime::AppendBrowserImages(*installer.Application->Browsers, std::move(images));
  return CheckRoomForImages(installer, images, true);
}

std::expected<void, base::Error> Install::StartInstalation() {
  auto station =
      service::StartInstall(*installer.HTTPClient, installer.Configuration->General->VEKURL, installer.Token);
  if (!station) return std::unexpected(station.error());
  VAVE = std::make_shared<service::VAVE>(std::move(*station));
  installer.Token = VAVE->Token;
  state::Cache record = installer.Cache->Get();
  record.TunnelID = VAVE->TunnelID;
  record.Metadata = VAVE->Metadata;
  record.Secret = VAVE->Secret;
  record.Agents = VAVE->Agents;
  std::ignore = installer.Cache->Update(record);
  return {};
}

std::expected<void, base::Error> Install::RecordEnrolment() {
  // The token is spent now: from here on the journal is what lets a second run finish.
  auto recorded = RecordStep(state::Journal::kStepEnrolled);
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
  installer.Token = journal.StationToken;
  if (journal.Values && !journal.Values->is_null()) installer.Application->Values = *journal.Values;
  if (Subnet.empty()) Subnet = journal.Subnet;
  IPV4Only = IPV4Only || journal.IPV4Only;
}

std::expected<void, base::Error> Install::RecordStep(const char* step) {
  state::Cache record = installer.Cache->Get();
  auto journal =
      record.Install ? std::make_shared<state::Journal>(*record.Install) : std::make_shared<state::Journal>();
  journal->Step = step;
  if (VAVE) journal->StationToken = VAVE->Token;
  journal->Network = NetworkID;
  journal->Subnet = Subnet;
  journal->IPV4Only = IPV4Only;
  journal->Activated = Activated;
  journal->Values = std::make_shared<deploy::Values>(installer.Application->Values);
  record.Install = journal;
  record.Engine = installer.Engine == runtime::EngineKind::Docker ? "" : runtime::EngineName(installer.Engine);
  auto written = installer.Cache->Update(record);
  base::LogDebug("Installation step recorded: {}", step);
  // A debugging aid: a run killed right after the named step, as a power cut would leave it.
  if (installer.ProcessEnv.Get("VEK_DEBUG_KILL_AFTER") == step) ::kill(::getpid(), SIGKILL);
  return written;
}

std::expected<bool, base::Error> Install::VerifyInstallation() {
  auto found = WaitForServices(installer, Wait, Watcher);
  if (!found) return std::unexpected(found.error());
  NotRunning = std::move(*found);
  return NotRunning.empty();
}

std::expected<void, base::Error> Install::EndInstall(bool activate) {
  service::VAVE_END report;
  report.Success = InstallStatus;
  report.Activate = activate;
  report.Statistics = false;
  report.OsVersion = installer.Host.OsName + " " + installer.Host.OsVersion;
  report.Version = base::kInstallationVersion;
  auto ended =
      service::EndInstall(*installer.HTTPClient, installer.Configuration->General->VEKURL, installer.Token, report);
  if (!ended) return ended;
  clear(installer);
  return {};
}

}  // namespace vek::actions
