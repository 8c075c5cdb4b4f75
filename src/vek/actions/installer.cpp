#include "vek/actions/installer.hpp"

#include <iostream>

#include "vek/base/duration.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/deploy/secrets.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::actions {
namespace {

std::string proxyLogText(const std::shared_ptr<service::Proxy>& proxy) {
  return proxy ? proxy->LogText() : std::string("<nil>");
}

// The built-in configuration (or `document`) with the environment's overrides.
std::expected<std::shared_ptr<state::Configuration>, base::Error> loadConfiguration(
    const base::Env& env, const std::optional<std::string>& document) {
  base::LogDebug("Creating default config");
  auto config = std::shared_ptr<state::Configuration>(state::NewConfig());
  base::LogDebug("Loading default values");
  if (auto loaded = config->Load(env, document); !loaded) {
    base::LogError("{}", loaded.error().Text());
    return std::unexpected(loaded.error());
  }
  return config;
}

// Refused while another run holds the lock, or when the lock file cannot be made.
std::expected<void, base::Error> takeLock(base::RunLock& lock) {
  const std::string path = (lock.Folder() / base::kLockFileName).string();
  if (lock.checkLock()) {
    // A run killed outright (SIGKILL, power loss) leaves its lock: taken over with a warning.
    auto stale = lock.RemoveStale();
    if (stale && *stale) {
      base::LogWarning("The lock {} of process {} was left behind by a run that no longer runs; taking it over", path,
                       (*stale)->Pid);
      // What that run had running (compose, in a group of its own) would go on changing the
      // checkpoint behind this run's back.
      for (long group : base::RunLock::EndGroups(**stale, std::chrono::seconds(10)))
        base::LogWarning("The command that run left running (process group {}) was ended", group);
    } else if (!stale)
      base::LogError("The stale lock {} cannot be removed: {}", path, stale.error().Text());
  }
  if (lock.checkLock()) {
    auto owner = lock.Owner();
    std::string holder = owner ? fmt::format("process {}", owner->Pid) : std::string("a run that does not name itself");
    base::LogError("Can not obtain lock, the previous lock file exist: {} is held by {}", path, holder);
    return std::unexpected(base::Keyed("Can not obtain lock, the previous lock file exist", "errorObtainLockFile")
                               .WithCause(base::Error(fmt::format(
                                   "{} is held by {}; remove it only if that run has ended", path, holder))));
  }
  if (auto locked = lock.createLock(); !locked) {
    base::LogError("{}", locked.error().Text());
    return std::unexpected(base::Keyed("Can not create lock file ...", "errorCreateLockFile"));
  }
  return {};
}

std::expected<std::shared_ptr<state::Storage>, base::Error> openCache(const state::Configuration& config,
                                                                      bool readOnly) {
  auto driver = state::NewFileDriver(config.General->CacheFolder, state::kCacheFileName, !readOnly);
  if (!driver) {
    base::LogError("{}", driver.error().Text());
    return std::unexpected(base::Keyed("Installer cache can not be initialized", "errorInitCache"));
  }
  return std::make_shared<state::Storage>(state::Init(std::move(*driver)));
}

// The service's client: the configured time limit, through the cached proxy, no redirects.
std::expected<std::shared_ptr<service::HTTPClient>, base::Error> newHTTPClient(const state::Configuration& config,
                                                                               state::Storage& cache,
                                                                               const base::Env& env) {
  auto timeout = base::ParseDuration(config.General->RequestTimeout);
  if (!timeout) {
    base::LogError("{}", timeout.error().Text());
    return std::unexpected(
        base::Keyed("Request timeout configuration values is in wrong format", "errorParseRequestTimeoutDuration"));
  }
  base::LogDebug("Loading cache");
  state::Cache record = cache.Get();
  base::LogDebug("Cached loaded {}", record.LogText());
  base::LogDebug("Creating new transport layer for HTTP client with proxy: {}", proxyLogText(record.Proxy));
  auto transport = service::NewTransport(record.Proxy, env);
  base::LogDebug("Transport layer created successfully");
  base::LogDebug("Init HTTP client");
  return std::make_shared<service::HTTPClient>(service::NewHTTPClient(
      {service::WithTransport(transport), service::WithoutRedirect(), service::WithTimeout(*timeout)}));
}

}  // namespace

VersionHandler NewVersionHandler() { return VersionHandler{}; }

std::expected<void, base::Error> VersionHandler::fetchVersion(const service::HTTPClient& client, const std::string& url,
                                                              const std::string& timeout) {
  auto limit = base::ParseDuration(timeout);
  if (!limit) {
    base::LogError("{}", limit.error().Text());
    return std::unexpected(limit.error());
  }
  auto response = client.GET(std::chrono::steady_clock::now() + *limit, url, service::EmptyHeaders());
  if (!response) {
    base::LogError("{}", response.error().Text());
    return std::unexpected(response.error());
  }
  Versions = std::make_shared<service::StationVersion>();
  return Versions->GetJSON(*response);
}

std::expected<void, base::Error> VersionHandler::LoadVersions(const service::HTTPClient& client, const std::string& url,
                                                              const std::string& timeout) {
  if (!fetchVersion(client, url, timeout))
    return std::unexpected(base::Keyed("errorVerifyInstallerVersion", "errorVerifyInstallerVersion"));
  return {};
}

std::expected<std::shared_ptr<VersionHandler>, base::Error> Installer::PrepareVersions() {
  std::string url = service::GetUrl(Configuration->General->VEKURL, Configuration->General->VersionPath);
  if (auto loaded = Versions->LoadVersions(*HTTPClient, url, Configuration->General->RequestTimeout); !loaded)
    return std::unexpected(loaded.error());
  return Versions;
}

void Installer::UseProxy(std::shared_ptr<const service::Proxy> proxy) {
  *HTTPClient = service::NewHTTPClient({service::WithTransport(service::NewTransport(std::move(proxy), ProcessEnv)),
                                        service::WithoutRedirect(), service::WithTimeout(HTTPClient->GetTimeout())});
}

std::vector<std::string> Installer::KnownSecrets() {
  std::vector<std::string> out = {Token, ProcessEnv.Get("VEK_REGISTRY_PASSWORD"), ProcessEnv.Get("VEK_PROXY_PASSWORD"),
                                  ProcessEnv.Get("VEK_TOKEN"), ProcessEnv.Get("VEK_MIRROR_PASSWORD")};
  if (Cache) {
    state::Cache record = Cache->Get();
    out.push_back(record.Secret);
    if (record.Proxy) out.push_back(record.Proxy->Password);
    if (record.Values) deploy::CollectSecretValues(*record.Values, out);
    if (record.Install) {
      out.push_back(record.Install->StationToken);
      if (record.Install->Values) deploy::CollectSecretValues(*record.Install->Values, out);
    }
    for (const auto& earlier : record.History)
      if (earlier) deploy::CollectSecretValues(*earlier, out);
  }
  if (Application) deploy::CollectSecretValues(Application->Values, out);
  // What is blank or already a mask hides nothing; a short number under a secret key (a time to
  // live, a count) would mask every such digit in a log.
  std::erase_if(out, [](const std::string& s) {
    bool digits = !s.empty() && s.find_first_not_of("0123456789.-+e") == std::string::npos;
    return s.empty() || s == "***" || (digits && s.size() < 4);
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<void, base::Error> Installer::MarkEngineChanges() {
  state::Cache record = Cache->Get();
  std::string pending = EnginePendingMark();
  if (record.EnginePending == pending) return {};
  record.EnginePending = pending;
  return Cache->Update(record);
}

void Installer::applyConfigurationToApplication() {
  deploy::Values& values = Application->Values;
  if (!values.is_object() || !values.contains("global") || !values["global"].is_object()) return;
  std::string registry = Configuration->General->RegistryURL;
  // Only the exact lower-case prefix goes; any other URL is stored as it is.
  if (registry.rfind("https://", 0) == 0) registry = registry.substr(8);
  values["global"]["registry"] = registry;
}

void Installer::UseRegistry(const std::string& url, const std::string& username, const std::string& password) {
  Configuration->General->RegistryURL = url;
  ProcessEnv.Set("VEK_REGISTRY_USERNAME", username);
  ProcessEnv.Set("VEK_REGISTRY_PASSWORD", password);
}

void Installer::CreateFolders() {
  base::LogDebug("Creating folders");
  const std::string& app = Configuration->General->AppPath;
  // 0664, without search bits, is what the folder has always been given; root enters it anyway.
  std::ignore = base::CreateFolder(app, 0664);
  base::LogDebug("Folder {} created", app);
  base::LogDebug("All folders were created ...");
}

std::expected<void, base::Error> Installer::Init(const Environment& settings, InitSeams seams) {
  ProcessEnv = seams.ProcessEnv;
  auto config = loadConfiguration(ProcessEnv, seams.ConfigDocument);
  if (!config) return std::unexpected(config.error());
  Environmnet = &settings;
  Configuration = *config;
  ReadOnly = seams.ReadOnly;
  if (!ReadOnly) {
    if (auto locked = takeLock(Lock); !locked) return locked;
  }
  // A command that leaves the checkpoint alone reads the cache (the proxy) and makes nothing.
  auto cache = openCache(*Configuration, ReadOnly || !seams.MakesFolders);
  if (!cache) return std::unexpected(cache.error());
  Cache = *cache;
  if (auto loaded = Cache->Load(); !loaded) {
    base::LogError("{}", loaded.error().Text());
    if (!seams.UnreadableCacheAllowed) return std::unexpected(loaded.error());
  }

  // A checkpoint runs on the engine it was installed on; another one given now is refused
  // rather than run against objects it does not know.
  state::Cache record = Cache->Get();
  bool installed = record.Install || (record.Values && !record.Values->is_null());
  std::string recorded = !record.Engine.empty() ? record.Engine : installed ? "docker" : "";
  std::string named = !settings.Engine.empty() ? settings.Engine : !recorded.empty() ? recorded : "docker";
  if (!recorded.empty() && named != recorded)
    return std::unexpected(base::NewInstallerError(
        fmt::format("The checkpoint on this host was installed on the engine \"{}\"; run the command with --engine {} "
                    "(or without --engine), or uninstall it first",
                    recorded, recorded),
        "engineDiffers", recorded, recorded));
  auto kind = runtime::ParseEngineKind(named);
  Engine = kind.value_or(runtime::EngineKind::Docker);
  Deploy = &DeployerFor(Engine);
  Client.reset();
  // An engine this program has no client for is no failure of the preparation: the commands
  // that need one say why there is none.
  if (!kind) {
    ClientError = fmt::format("engine {} is not supported, only docker and swarm are", named);
  } else if (auto client = runtime::GetClient(Engine, ProcessEnv, seams.Out)) {
    Client = std::move(*client);
    if (seams.EngineLimits) Client->GetClient()->SetLimits(seams.EngineLimits->first, seams.EngineLimits->second);
  } else {
    ClientError = client.error().Text();
  }
  auto http = newHTTPClient(*Configuration, *Cache, ProcessEnv);
  if (!http) return std::unexpected(http.error());
  HTTPClient = *http;

  base::LogDebug("Loading system info");
  auto host = base::GetSystemInfo(seams.Host);
  if (!host) {
    base::LogError("{}", host.error().Text());
    return std::unexpected(base::Keyed("Error occurred during getting system information", "errorGetSystemInfo"));
  }
  Host = *host;

  Application = std::make_shared<deploy::Application>(deploy::NewApp());
  applyConfigurationToApplication();
  // A station that takes its images from a site's mirror goes on asking it, not the registry
  // the configuration names (which an air-gapped site does not reach); a command that leaves the
  // checkpoint alone (bundle create) asks the registry it is given.
  if (!record.Mirror.empty() && seams.MakesFolders) {
    const auto login = runtime::RegistryCredentials::MirrorFromEnv(ProcessEnv);
    UseRegistry("https://" + record.Mirror.substr(0, record.Mirror.find('/')), login.Username, login.Password);
  }
  if (!ReadOnly && seams.MakesFolders) CreateFolders();
  Versions = std::make_shared<VersionHandler>(NewVersionHandler());
  return {};
}

}  // namespace vek::actions
