#include "vek/actions/uninstall.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "vek/base/logger.hpp"
#include "vek/runtime/daemon.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/service/exchanges.hpp"

namespace vek::actions {
namespace {

std::expected<void, base::Error> removeFolderWithContent(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(base::Error(fmt::format("remove {}: {}", folder, ec.message())));
  return {};
}

}  // namespace

void Uninstall::StopServices() { std::ignore = installer.Client->StopAll(std::nullopt); }

void Uninstall::removeFolders() {
  const auto& general = *installer.Configuration->General;
  std::ignore = removeFolderWithContent(general.CacheFolder);
  base::LogDebug("Cache folder was removed successfully");
  std::ignore = removeFolderWithContent(general.ConfigFolder);
  base::LogDebug("Config folder was removed successfully");
}

std::expected<void, base::Error> Uninstall::removeAppFolder() {
  const std::string& app = installer.Configuration->General->AppPath;
  base::LogDebug("Removing application folder {}", app);
  return removeFolderWithContent(app);
}

std::expected<void, base::Error> Uninstall::Run(std::ostream& out) {
  bool isPublic = installer.Cache->Get().Public;  // read before the cache goes
  auto& client = *installer.Client;
  base::LogDebug("Deleting all VEK containers");
  std::ignore = client.DeleteAll(std::nullopt);
  base::LogDebug("All VEK containers were deleted successfully");
  runtime::RemoveProxyFile(installer.Configuration->General->DockerProxyPath);
  base::LogDebug("Proxy configuration was removed successfully");
  removeFolders();

  std::expected<void, base::Error> result;
  if (RemoveAll) {
    base::LogDebug("Remove all options was selected");
    base::LogDebug("Deleting all volumes");
    std::ignore = client.DeleteAllVolumes(std::nullopt);
    base::LogDebug("All volumes were deleted");
    std::ignore = removeAppFolder();
    base::LogDebug("Deleting all images");
    service::Agents none;
    for (const auto& image : runtime::GetImages(installer.Application->Values, &none))
      if (auto removed = client.DeleteImage(std::nullopt, image); !removed) out << removed.error().Text() << '\n';
    base::LogDebug("All images were deleted");
    // No network of that name: nothing to remove.
    const auto& docker = *installer.Configuration->Docker;
    std::string id = client.GetNetworkID(std::nullopt, docker.Network ? docker.Network->Name : "");
    if (!id.empty()) result = client.DeleteNetwork(std::nullopt, id);
  }
  if (!isPublic && !installer.Token.empty()) {
    base::LogDebug("Type of installation was recognized as on premise installation, calling uninstall API endpoint");
    std::ignore = EndInstall();
  }
  return result;
}

std::expected<void, base::Error> Uninstall::EndInstall() {
  return service::NotifyUninstall(*installer.HTTPClient, installer.Configuration->General->VEKURL, installer.Token);
}

}  // namespace vek::actions
