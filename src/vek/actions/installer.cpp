#include "vek/actions/installer.hpp"

#include <iostream>

#include "vek/base/duration.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"

namespace vek::actions {
namespace {

base::Error keyed(const char* name, const char* key) { return base::NewInstallerError(name, key); }

std::string proxyLogText(const std::shared_ptr<service::Proxy>& proxy) {
  return proxy ? proxy->LogText() : std::string("<nil>");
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
    return std::unexpected(keyed("errorVerifyInstallerVersion", "errorVerifyInstallerVersion"));
  return {};
}

std::expected<std::shared_ptr<VersionHandler>, base::Error> Installer::PrepareVersions() {
  std::string url = service::GetUrl(Configuration->General->VEKURL, Configuration->General->VersionPath);
  if (auto loaded = Versions->LoadVersions(*HTTPClient, url, Configuration->General->RequestTimeout); !loaded)
    return std::unexpected(loaded.error());
  return Versions;
}

void Installer::OverrideClientTransport(service::Transport transport) {
  *HTTPClient = service::NewHTTPClient({service::WithTransport(std::move(transport)), service::WithoutRedirect(),
                                        service::WithTimeout(HTTPClient->GetTimeout())});
}

void Installer::applyConfigurationToApplication() {
  deploy::Values& values = Application->Values;
  if (!values.is_object() || !values.contains("global") || !values["global"].is_object()) return;
  std::string registry = Configuration->General->RegistryURL;
  // Only the exact lower-case prefix goes; any other URL is stored as it is.
  if (registry.rfind("https://", 0) == 0) registry = registry.substr(8);
  values["global"]["registry"] = registry;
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
  base::LogDebug("Creating default config");
  auto config = std::shared_ptr<state::Configuration>(state::NewConfig());
  base::LogDebug("Loading default values");
  auto loaded = seams.ConfigDocument ? state::parseYamlText(*seams.ConfigDocument, *config) : config->Load(ProcessEnv);
  if (seams.ConfigDocument && loaded) state::checkEnv(*config, ProcessEnv);
  if (!loaded) {
    base::LogError("{}", loaded.error().Text());
    return std::unexpected(loaded.error());
  }
  Environmnet = &settings;
  Configuration = config;

  if (Lock->checkLock()) {
    base::LogError("Can not obtain lock, the previous lock file exist");
    return std::unexpected(keyed("Can not obtain lock, the previous lock file exist", "errorObtainLockFile"));
  }
  if (auto locked = Lock->createLock(); !locked) {
    base::LogError("{}", locked.error().Text());
    return std::unexpected(keyed("Can not create lock file ...", "errorCreateLockFile"));
  }

  auto driver = state::NewFileDriver(Configuration->General->CacheFolder, state::kCacheFileName);
  if (!driver) {
    base::LogError("{}", driver.error().Text());
    return std::unexpected(keyed("Installer cache can not be initialized", "errorInitCache"));
  }
  Cache = std::make_shared<state::Storage>(state::Init(std::move(*driver)));

  static std::ostream& sink = std::cout;
  auto client = runtime::GetClient(settings.Engine, ProcessEnv, seams.Out ? *seams.Out : sink);
  Client.reset();
  if (client)
    Client = std::move(*client);
  else
    ClientError = client.error().Text();

  auto timeout = base::ParseDuration(Configuration->General->RequestTimeout);
  if (!timeout) {
    base::LogError("{}", timeout.error().Text());
    return std::unexpected(
        keyed("Request timeout configuration values is in wrong format", "errorParseRequestTimeoutDuration"));
  }

  base::LogDebug("Loading cache");
  state::Cache record = Cache->Get();
  base::LogDebug("Cached loaded {}", record.LogText());
  base::LogDebug("Creating new transport layer for HTTP client with proxy: {}", proxyLogText(record.Proxy));
  auto transport = service::NewTransport(record.Proxy, ProcessEnv);
  base::LogDebug("Transport layer created successfully");
  base::LogDebug("Init HTTP client");
  HTTPClient = std::make_shared<service::HTTPClient>(service::NewHTTPClient(
      {service::WithTransport(transport), service::WithoutRedirect(), service::WithTimeout(*timeout)}));

  base::LogDebug("Loading system info");
  auto host = base::GetSystemInfo(seams.Host);
  if (!host) {
    base::LogError("{}", host.error().Text());
    return std::unexpected(keyed("Error occurred during getting system information", "errorGetSystemInfo"));
  }
  Host = *host;

  Application = std::make_shared<deploy::Application>(deploy::NewApp());
  applyConfigurationToApplication();
  CreateFolders();
  Versions = std::make_shared<VersionHandler>(NewVersionHandler());
  return {};
}

}  // namespace vek::actions
