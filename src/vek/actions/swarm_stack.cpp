#include "vek/actions/swarm_stack.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "vek/base/duration.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/scratch.hpp"
#include "vek/deploy/stack_document.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/runtime/swarm.hpp"
#include "vek/service/registry_login.hpp"

namespace vek::actions {
namespace {

constexpr const char* kResolvedFile = ".docker-compose.resolved.yaml";

constexpr const char* kLoginFolderPrefix = "vek-docker-config.";

// A client configuration folder of this run's own holding the registry login, for
// --with-registry-auth; removed when the object goes, or by the exit path of a run a signal
// ends first. One that a run killed outright left behind goes when the next one makes its own
// (only one run at a time holds the lock that deploying takes).
struct RegistryLoginFolder {
  std::string Path;
  explicit RegistryLoginFolder(const Installer& installer) {
    std::string base = installer.ProcessEnv.Get("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec))
      if (entry.path().filename().string().starts_with(kLoginFolderPrefix) && entry.is_directory(ec) &&
          !entry.is_symlink(ec)) {
        base::LogInfo("Removing the registry login folder {} an earlier run left behind", entry.path().string());
        std::filesystem::remove_all(entry.path(), ec);
      }
    std::string pattern = base + "/" + kLoginFolderPrefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    Path = pattern;
    base::RemoveAtExit(Path);
    auto login = runtime::RegistryCredentials::FromEnv(installer.ProcessEnv);
    std::string registry = installer.Configuration->General->RegistryURL;
    if (registry.starts_with("https://")) registry.erase(0, 8);
    while (registry.ends_with('/')) registry.pop_back();
    // user:password in Base64, as `docker login` stores it.
    std::string auth = service::BasicAuthorization(login.Username, login.Password).substr(6);
    nlohmann::json config = {{"auths", {{registry, {{"auth", auth}}}}}};
    if (!base::WriteFile(Path + "/config.json", config.dump(), 0600, base::Durability::Transient)) Path.clear();
  }
  ~RegistryLoginFolder() {
    if (!Path.empty()) base::RemoveNow(Path);
  }
};

// `docker stack deploy` returns once the swarm has the new specs; it replaces the tasks after.
// Until each service's rolling update is done, a look at the tasks may find the old ones
// running: the deploy is done when no update is under way (within the compose time limit). An
// update the swarm rolled back is its failure; one it paused on a failing task is left to the
// wait, which names that task with its output.
std::expected<void, base::Error> waitForUpdates(Installer& installer, const std::optional<std::string>& timeout,
                                                std::chrono::system_clock::time_point deployed) {
  auto limit = base::ParseDuration(timeout.value_or("10m"));
  auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::minutes(10));
  auto engine = installer.Client->GetClient();
  while (true) {
    auto updates = runtime::GetStackUpdates(*engine, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!updates) return std::unexpected(base::Error::Wrap("the stack's updates cannot be read", updates.error()));
    std::vector<std::string> underWay;
    for (const auto& update : *updates) {
      // What an earlier deploy (or the operator) left on record is no news of this one.
      if (update.StartedAt != std::chrono::system_clock::time_point{} && update.StartedAt < deployed) continue;
      if (update.RolledBack())
        return std::unexpected(
            base::Error(fmt::format("the update of service {} did not take ({}{}{})", update.Service, update.State,
                                    update.Message.empty() ? "" : ": ", update.Message)));
      if (update.UnderWay()) underWay.push_back(update.Service);
    }
    if (underWay.empty()) return {};
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(base::Error(fmt::format("the update of {} did not complete within {}",
                                                     fmt::join(underWay, ", "), timeout.value_or("10m"))));
    base::LogDebug("Waiting for the update of {}", fmt::join(underWay, ", "));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

std::expected<runtime::SwarmMembership, base::Error> CheckSwarmManager(Installer& installer) {
  auto member = runtime::GetSwarmMembership(*installer.Client->GetClient(),
                                            std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!member) return std::unexpected(member.error());
  if (member->State != "active")
    return std::unexpected(base::NewInstallerError(
        fmt::format("This host is not part of a swarm (its engine says \"{}\"): run \"docker swarm init\" here to "
                    "make it the first manager of one, or install with --engine docker",
                    member->State),
        "swarmNotActive", member->State));
  if (!member->Manager)
    return std::unexpected(
        base::NewInstallerError("This host is a worker of its swarm, and a stack is deployed from a manager: run the "
                                "installer on a manager (\"docker node ls\" there lists the nodes), or promote this "
                                "host with \"docker node promote\" on one",
                                "swarmNotManager"));
  return member;
}

std::expected<void, base::Error> DeployStack(Installer& installer, const std::vector<std::string>& profiles) {
  auto member = CheckSwarmManager(installer);
  if (!member) return std::unexpected(member.error());
  const auto& general = *installer.Configuration->General;
  const std::string& app = general.AppPath;
  const auto& timeout = installer.Configuration->Docker->ComposeCommandTimeout;

  // The resolved document holds the values' secrets as .env does: written 0600 before compose
  // writes into it (compose keeps the mode of a file that exists).
  const std::string resolvedPath = app + "/" + kResolvedFile;
  if (auto made = base::WriteFile(resolvedPath, "", 0600, base::Durability::Transient); !made) return made;
  std::vector<std::string> config{"compose", "--project-name", runtime::kStackName};
  for (const auto& profile : profiles) config.insert(config.end(), {"--profile", profile});
  config.insert(config.end(), {"config", "--output", resolvedPath});
  base::LogDebug("Starting command: docker {}", fmt::join(config, " "));
  auto resolved = runtime::RunCompose(config, app, timeout, installer.ProcessEnv);
  std::string document = resolved ? base::ReadFile(resolvedPath).value_or("") : "";
  ::unlink(resolvedPath.c_str());
  if (!resolved) return std::unexpected(resolved.error());

  std::string assets = general.AssetPath;
  if (const auto& path = deploy::Lookup(installer.Application->Values, "global.assets.path"); path.is_string())
    assets = path.get<std::string>();
  auto stack = deploy::MakeStackDocument(document, {member->NodeID, assets});
  if (!stack) return std::unexpected(stack.error());
  for (const auto& placed : stack->Placements)
    base::LogInfo("service {}: {}", placed.Service,
                  placed.Kept ? "kept on this manager (" + placed.Why + ")" : std::string("spread over the nodes"));
  for (const auto& left : stack->LeftOut) base::LogInfo("left out of the stack: {}", left);
  if (auto saved = base::WriteFile(app + "/" + kStackFile, stack->YAML, 0600, base::Durability::Transient); !saved)
    return saved;

  RegistryLoginFolder login(installer);
  base::Env env = installer.ProcessEnv;
  if (!login.Path.empty()) env.Set("DOCKER_CONFIG", login.Path);
  std::vector<std::string> deployArgs{"stack",          "deploy",   "--with-registry-auth", "--prune",
                                      "--compose-file", kStackFile, runtime::kStackName};
  base::LogDebug("Starting command: docker {}", fmt::join(deployArgs, " "));
  // A little before, for a clock that reads the engine's time a little behind.
  auto started = std::chrono::system_clock::now() - std::chrono::seconds(2);
  auto deployed = runtime::RunCompose(deployArgs, app, timeout, env);
  if (!deployed) return std::unexpected(deployed.error());
  base::LogDebug("{}", *deployed);
  return waitForUpdates(installer, timeout, started);
}

}  // namespace vek::actions
