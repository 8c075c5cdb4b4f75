#include "vek/actions/uninstall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "vek/actions/bundle_trust.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/runtime/daemon.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/exchanges.hpp"

namespace vek::actions {
namespace {

// A folder that does not exist counts as removed: remove_all reports no error for it, so a
// repeated uninstall passes here.
std::expected<void, base::Error> removeFolderWithContent(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(base::Error(fmt::format("remove {}: {}", folder, ec.message())));
  return {};
}

// The configuration folder is the checkpoint's but for the site's trusted keys, which are the
// site's trust in its bundles, not the checkpoint's state: everything else goes, and the folder
// with it when nothing stays.
std::expected<void, base::Error> removeConfigurationFolder(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return {};
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)))
    return removeFolderWithContent(folder);
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename() == kTrustedKeysFolder) continue;
    if (auto removed = removeFolderWithContent(entry.path().string()); !removed) return removed;
  }
  if (ec) return std::unexpected(base::Error(fmt::format("read {}: {}", folder, ec.message())));
  if (std::filesystem::is_empty(folder, ec) && !ec) return removeFolderWithContent(folder);
  base::LogInfo("The configuration folder {} keeps the site's trusted keys ({}/)", folder, kTrustedKeysFolder);
  return {};
}

// The engine's proxy files as uninstall leaves them: none, whichever of them is there.
runtime::ProxyFilesChange proxyFilesToRemove(const Installer& installer) {
  const std::string& dropIn = installer.Configuration->General->DockerProxyPath;
  return runtime::DecideProxyFiles(dropIn, runtime::EngineProxy{}, runtime::ReadProxyFiles(dropIn));
}

}  // namespace

std::expected<void, base::Error> Uninstall::StopServices() { return installer.Client->StopAll(std::nullopt); }

void Uninstall::removeFolders() {
  const auto& general = *installer.Configuration->General;
  // The station's token is in the cache: without the notice sent, a second uninstall needs it.
  if (NoticeFailed)
    base::LogInfo("The cache {} stays: it holds the station's token for the uninstall notice", general.CacheFolder);
  else if (auto removed = removeFolderWithContent(general.CacheFolder); !removed)
    Left.push_back(removed.error().Text());
  else
    base::LogDebug("Folder {} was removed", general.CacheFolder);
  if (auto removed = removeConfigurationFolder(general.ConfigFolder); !removed) Left.push_back(removed.error().Text());
}

std::expected<void, base::Error> Uninstall::removeAppFolder() {
  const std::string& app = installer.Configuration->General->AppPath;
  base::LogDebug("Removing application folder {}", app);
  std::error_code ec;
  std::filesystem::remove_all(app, ec);
  if (!ec) return {};
  // A disk mounted at the folder (as operators mount one for the checkpoint's data) cannot go
  // itself: what was on it went, and the mount point stays.
  std::error_code emptied;
  // Being empty proves that only the mount point is left. Another disk mounted deeper inside
  // leaves the folder non-empty, and the error is returned.
  if (ec == std::errc::device_or_resource_busy && std::filesystem::is_empty(app, emptied) && !emptied) {
    // This goes to Notices and not to Left, since the content is gone and the step counts as done.
    Notices.push_back(fmt::format("{} is a mount point: what was in it was removed, and the folder stays", app));
    base::LogInfo("{}", Notices.back());
    return {};
  }
  return std::unexpected(base::Error(fmt::format("remove {}: {}", app, ec.message())));
}

// The order of the checks is the rule: a public checkpoint gives "" even when a token was passed,
// a passed token wins over the recorded one, and NoNotice bars only the recorded one.
std::string Uninstall::NoticeToken() const {
  state::Cache record = installer.Cache->Get();
  if (record.Public) return "";
  if (!installer.Token.empty()) return installer.Token;
  if (NoNotice || !record.Install || !record.Install->Enrolled()) return "";
  base::LogDebug("No token given: the uninstall notice goes with the station token of the install");
  return record.Install->StationToken;
}

UninstallDecisions Uninstall::Prepare() const {
  UninstallDecisions decided{NoticeToken(), proxyFilesToRemove(installer)};
  if (!RemoveAll) return decided;
  decided.Images = ImagesToPrune(installer);
  // An image the engine does not have is gone already; when that cannot be told, the run tries.
  if (installer.Client)
    if (auto missing = runtime::MissingImages(decided.Images, *installer.Client->GetClient()))
      std::erase_if(decided.Images,
                    [&](const std::string& image) { return std::ranges::find(*missing, image) != missing->end(); });
  auto network = ReadNetworkRemoval(installer);
  if (network)
    decided.Network = std::move(*network);
  else
    decided.NetworkUnread = network.error();
  return decided;
}

void Uninstall::planDecisions(const UninstallDecisions& decided, Plan& plan) const {
  const auto& general = *installer.Configuration->General;
  for (const auto& image : decided.Images) plan.Add("images", "remove", image, "the checkpoint's image (--prune)");
  if (decided.Network && decided.Network->Existing) PlanNetworkDecision(*decided.Network, plan);
  // The proxy files the run removes (the environment file, with the password, may be there
  // without the drop-in).
  for (const auto& path : decided.ProxyFiles.Remove)
    plan.Add("files", "remove", path,
             path == general.DockerProxyPath ? "the engine's proxy drop-in" : "the engine's proxy environment file");
  if (decided.ProxyFiles.Changes())
    plan.Add("engine", "reload", "systemd", "the service manager reads the drop-ins again");
  if (!decided.NoticeToken.empty())
    plan.Add("exchange", "send", "uninstall notice",
             installer.Token.empty() ? "with the station token the install recorded" : "with --token's token");
}

std::expected<Plan, base::Error> Uninstall::MakePlan() const {
  const auto& general = *installer.Configuration->General;
  Plan plan{"uninstall"};
  if (auto planned = PlanRemoval(installer, RemoveAll, plan); !planned) return std::unexpected(planned.error());
  const UninstallDecisions decided = Prepare();
  if (decided.NetworkUnread) return std::unexpected(*decided.NetworkUnread);
  planDecisions(decided, plan);
  plan.Add("files", "remove", general.CacheFolder,
           "the installer's cache (kept with the station's token when the notice fails)");
  if (base::FolderOrFileExists(general.ConfigFolder))
    plan.Add("files", "remove", general.ConfigFolder,
             fmt::format("the configuration folder (the site's trusted keys, {}/, stay)", kTrustedKeysFolder));
  if (RemoveAll)
    plan.Add("files", "remove", general.AppPath, "the application folder (a mount point is emptied and stays)");
  return plan;
}

void Uninstall::Run(std::ostream& out) { Remove(Prepare(), out); }

void Uninstall::Remove(const UninstallDecisions& decided, std::ostream& out) {
  Plan carried{"uninstall"};
  planDecisions(decided, carried);
  LogPlan(carried);
  installer.Token = decided.NoticeToken;
  auto& client = *installer.Client;
  auto keep = [this](const std::string& what, const base::Error& why) { leave(what, why.Text()); };
  base::LogDebug("Deleting all VEK containers");
  if (auto deleted = client.DeleteAll(std::nullopt); !deleted) keep("the checkpoint's containers", deleted.error());
  const std::string& dropIn = installer.Configuration->General->DockerProxyPath;
  if (auto removed = runtime::ApplyProxyFiles(dropIn, decided.ProxyFiles); !removed) {
    keep("the Docker proxy configuration", removed.error());
  } else if (*removed) {
    base::LogDebug("Proxy configuration was removed successfully");
    // The engine keeps the proxy it started with until its next restart, which is the operator's call.
    if (auto reloaded = runtime::ReloadSystemCtl(installer.RunCommand); !reloaded)
      keep("systemctl daemon-reload after removing " + dropIn, reloaded.error());
  }
  // The notice before the cache goes: a failed one can be sent again by the next uninstall.
  if (!installer.Token.empty()) {
    base::LogDebug("Type of installation was recognized as on premise installation, calling uninstall API endpoint");
    if (auto told = EndInstall(); !told) {
      base::LogError("{}", told.error().Text());
      NoticeFailed = told.error();
      // The cache stays for the notice: marked, so that status names what is left to do.
      state::Cache pending = installer.Cache->Get();
      pending.Changing = state::kUninstallPending;
      if (auto marked = installer.Cache->Update(pending); !marked)
        base::LogError("The uninstall cannot be marked pending in the cache: {}", marked.error().Text());
    }
  }
  removeFolders();
  if (RemoveAll) removePruned(decided, out);
}

void Uninstall::removePruned(const UninstallDecisions& decided, std::ostream& out) {
  auto& client = *installer.Client;
  auto keep = [this](const std::string& what, const base::Error& why) { leave(what, why.Text()); };
  base::LogDebug("Remove all options was selected");
  // Each volume that stays is named: one in use by another container is not gone.
  auto volumes = client.GetAllVolumes(std::nullopt);
  if (!volumes) keep("the checkpoint's volumes", volumes.error());
  for (const auto& name : volumes.value_or(std::vector<std::string>{}))
    if (auto removed = client.DeleteVolume(std::nullopt, name); !removed) keep("the volume " + name, removed.error());
  if (auto app = removeAppFolder(); !app) keep("the application folder", app.error());
  base::LogDebug("Deleting all images");
  for (const auto& image : decided.Images)
    if (auto removed = client.DeleteImage(std::nullopt, image); !removed) {
      // An image that is not there is gone already.
      if (removed.error().Text().find("No such image") != std::string::npos) continue;
      out << removed.error().Text() << '\n';
      keep("image " + image, removed.error());
    }
  if (decided.NetworkUnread) keep("the network " + installer.Configuration->NetworkName(), *decided.NetworkUnread);
  if (decided.Network) removeNetwork(*decided.Network);
}

void Uninstall::leave(const std::string& what, const std::string& why) {
  base::LogError("{}: {}", what, why);
  Left.push_back(fmt::format("{}: {}", what, why));
}

void Uninstall::removeNetwork(const NetworkDecision& network) {
  if (!network.Existing) return;
  const std::string what = "the network " + network.Name;
  if (network.What != NetworkDecision::Kind::Remove) return leave(what, network.Why);
  auto& client = *installer.Client;
  auto ids = client.NetworksNamed(std::nullopt, network.Name);
  if (!ids) leave(what, ids.error().Text());
  for (const auto& id : ids.value_or(std::vector<std::string>{}))
    if (auto removed = runtime::DeleteUnusedNetwork(client, id); !removed) leave(what, removed.error().Text());
}

// Uses installer.Token as it stands, which Run has already set through NoticeToken.
std::expected<void, base::Error> Uninstall::EndInstall() {
  return service::NotifyUninstall(*installer.HTTPClient, installer.Configuration->General->VEKURL, installer.Token);
}

}  // namespace vek::actions
