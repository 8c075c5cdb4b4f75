#include "vek/actions/swarm_stack.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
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

// A client configuration folder of this run's own holding the registry login, for
// --with-registry-auth, in the root-only runtime folder; removed when the object goes, or by the
// exit path of a run a signal ends first. One that a run killed outright left behind goes when
// the next one makes its own.
struct RegistryLoginFolder {
  std::string Path;
  explicit RegistryLoginFolder(const Installer& installer) {
    auto made = base::MakePrivateScratch(installer.ProcessEnv, "vek-docker-config");
    if (!made) {
      base::LogError("{}", made.error().Text());
      return;
    }
    Path = *made;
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

std::expected<deploy::StackDocument, base::Error> ResolveStack(Installer& installer, const deploy::Values& values,
                                                               const std::vector<std::string>& profiles,
                                                               const std::string& folder) {
  auto member = CheckSwarmManager(installer);
  if (!member) return std::unexpected(member.error());
  const auto& general = *installer.Configuration->General;
  const std::string& app = general.AppPath;
  const auto& timeout = installer.Configuration->Docker->ComposeCommandTimeout;

  // The resolved document holds the values' secrets as .env does: written 0600 before compose
  // writes into it (compose keeps the mode of a file that exists).
  const std::string resolvedPath = folder + "/" + kResolvedFile;
  if (auto made = base::WriteFile(resolvedPath, "", 0600, base::Durability::Transient); !made)
    return std::unexpected(made.error());
  std::vector<std::string> config{"compose", "--project-name", runtime::kStackName, "--project-directory", app};
  if (folder != app)
    config.insert(config.end(), {"--file", folder + "/docker-compose.yaml", "--env-file", folder + "/.env"});
  for (const auto& profile : profiles) config.insert(config.end(), {"--profile", profile});
  config.insert(config.end(), {"config", "--output", resolvedPath});
  base::LogDebug("Starting command: docker {}", fmt::join(config, " "));
  // From `folder`, which exists (a plan's scratch folder on a fresh host, where the application
  // folder does not yet).
  auto resolved = runtime::RunCompose(config, folder, timeout, installer.ProcessEnv);
  std::string document = resolved ? base::ReadFile(resolvedPath).value_or("") : "";
  ::unlink(resolvedPath.c_str());
  if (!resolved) return std::unexpected(resolved.error());

  std::string assets = general.AssetPath;
  if (const auto& path = deploy::Lookup(values, "global.assets.path"); path.is_string())
    assets = path.get<std::string>();
  return deploy::MakeStackDocument(document, {member->NodeID, assets});
}

namespace {

bool outOfSequence(const base::Error& e) {
  const auto* docker = e.As<base::DockerError>();
  const std::string text = docker ? docker->StdOut + "\n" + docker->StdErr->Text() : e.Text();
  return text.find("update out of sequence") != std::string::npos;
}

}  // namespace

std::expected<void, base::Error> DeployStack(Installer& installer, const deploy::Values& values,
                                             const std::vector<std::string>& profiles) {
  const std::string& app = installer.Configuration->General->AppPath;
  const auto& timeout = installer.Configuration->Docker->ComposeCommandTimeout;
  auto stack = ResolveStack(installer, values, profiles, app);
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
  std::vector<std::string> deployArgs{"stack",   "deploy",         "--with-registry-auth",
                                      "--prune", "--compose-file", kStackFile};
  // The images of a bundle are on this engine: their digests are not asked of the registry, by
  // this run or by any later deploy of the values they came with.
  if (installer.NoRegistry || installer.Cache->Get().ImagesFrom == "bundle")
    deployArgs.insert(deployArgs.end(), {"--resolve-image", "never"});
  deployArgs.push_back(runtime::kStackName);
  base::LogDebug("Starting command: docker {}", fmt::join(deployArgs, " "));
  auto deployed = runtime::RunCompose(deployArgs, app, timeout, env);
  // A service the swarm changed itself while the deploy read it (its own rollback of a failed
  // update, a restart) refuses the deploy's change as "update out of sequence": the deploy reads
  // it again, twice at most.
  for (int again = 0; again < 2 && !deployed && outOfSequence(deployed.error()); ++again) {
    base::LogWarning("The swarm changed a service while the stack was deployed; deploying it again");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    deployed = runtime::RunCompose(deployArgs, app, timeout, env);
  }
  if (!deployed) return std::unexpected(deployed.error());
  base::LogDebug("{}", *deployed);
  return WaitForDeploy(installer);
}

std::chrono::nanoseconds StackDeployLimit(std::chrono::nanoseconds compose, std::chrono::seconds converge) {
  return std::max<std::chrono::nanoseconds>(compose, converge);
}

namespace {

// A service whose slot runs two tasks made anew (`docker service update --force`, its image as
// the stack pins it): the updater's replacement and the one the restart policy made both run, and
// swarm ends neither of them.
void replaceTasks(Installer& installer, const runtime::ExtraTasks& service) {
  base::LogWarning("The swarm left an extra task ({}); the tasks of {} are replaced", service.Why, service.Service);
  auto forced = runtime::RunCompose({"service", "update", "--force", "--detach", "--no-resolve-image", service.Service},
                                    installer.Configuration->General->AppPath,
                                    installer.Configuration->Docker->ComposeCommandTimeout, installer.ProcessEnv);
  if (!forced) base::LogWarning("The tasks of {} could not be replaced: {}", service.Service, forced.error().Text());
}

}  // namespace

std::expected<void, base::Error> WaitForDeploy(Installer& installer) {
  using clock = std::chrono::steady_clock;
  // Compose's limit, or the run's own wait and a minute more when that is longer: a rollout pulls
  // every image on every worker of a first install, which a short wait (--wait-timeout 0 among
  // them) must not cut off.
  std::string timeout = installer.Configuration->Docker->ComposeCommandTimeout;
  auto limit = base::ParseDuration(timeout);
  if (!limit) return std::unexpected(limit.error());
  if (StackDeployLimit(*limit, installer.ConvergeLimit) != *limit) {
    limit = installer.ConvergeLimit;
    timeout = fmt::format("{}s", installer.ConvergeLimit.count());
  }
  const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(*limit);
  std::vector<std::string> before;
  std::set<std::string> replaced;  // the services whose tasks were made anew, once each
  while (true) {
    const auto look = std::min(end, clock::now() + std::chrono::seconds(30));
    auto left = runtime::UnfinishedDeploy(*installer.Client->GetClient(), look);
    if (!left) return std::unexpected(left.error());
    // Once every update is over, a slot that runs two tasks is not deployed either: its service's
    // tasks are made anew once, and waited for like the rest.
    if (left->empty()) {
      auto extra = runtime::FindExtraTasks(*installer.Client->GetClient(), look);
      if (!extra) return std::unexpected(extra.error());
      for (const auto& service : *extra) {
        if (replaced.insert(service.Service).second) replaceTasks(installer, service);
        left->push_back(service.Why);
      }
      if (left->empty()) return {};
    }
    if (*left != before) base::LogInfo("The stack is being deployed: {}", fmt::join(*left, "; "));
    if (clock::now() >= end)
      return std::unexpected(base::NewInstallerError(
          fmt::format("The swarm did not finish deploying the stack within {}: {}", timeout, fmt::join(*left, "; ")),
          "swarmDeployUnfinished", timeout, fmt::format("{}", fmt::join(*left, "; "))));
    before = std::move(*left);
    std::this_thread::sleep_for(std::min<clock::duration>(std::chrono::milliseconds(500), end - clock::now()));
  }
}

}  // namespace vek::actions
