#pragma once
// The installer's own settings: the built-in config.yaml with eight VEK_* overrides. Loaded
// once per run and read-only afterwards.

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"

namespace vek::state {

struct General {
  std::string VEKURL;           // vekURL: the service API base, ending in /v3
  std::string AsyncURL;         // asyncURL: the scheduler endpoint
  std::string RegistryURL;      // registryURL
  std::string VersionPath;      // versionPath
  std::string CacheFolder;      // cacheFolder
  std::string ConfigFolder;     // appConfigFolder
  std::string DockerProxyPath;  // dockerProxy
  std::string AppPath;          // appPath
  std::string AssetPath;        // assetPath
  std::string RequestTimeout;   // requestTiemout (spelled so), a duration
};

struct DockerVersions {
  std::string API;         // api
  std::string Engine;      // engine
  std::string Containerd;  // containerd
};

struct DockerNetwork {
  std::string Name;    // name
  std::string Subnet;  // subnet; read by nothing, --subnet decides
};

struct DockerLog {
  std::string Driver;    // driver
  std::string MaxSize;   // max-size
  std::string MaxFiles;  // max-files
};

// The configuration's docker section, not the engine client.
struct Docker {
  std::string TimeoutCheck;                               // timeoutCheck, a duration
  std::string ComposeCommandTimeout;                      // composeCommandTimeout, a duration
  std::shared_ptr<state::DockerVersions> DockerVersions;  // version
  std::shared_ptr<DockerNetwork> Network;                 // network
  std::shared_ptr<DockerLog> Logs;                        // logs
};

struct Versions {
  std::string Docker;
  std::string Kubernetes;
};

class Configuration {
 public:
  std::shared_ptr<state::General> General;
  std::shared_ptr<state::Docker> Docker;
  std::shared_ptr<state::Versions> Versions;  // supportedVersions: absent from the built-in document

  // Reads `document` (the built-in config.yaml when absent), then applies the environment
  // overrides, which always win. Fails with the read or parse error, leaving the fields as
  // far as they were decoded.
  std::expected<void, base::Error> Load(const base::Env& env,
                                        const std::optional<std::string>& document = std::nullopt);
  // The checkpoint's network (docker.network.name), which the rendered compose file names;
  // "vek-checkpoint" when the document gives none.
  std::string NetworkName() const;

 private:
  std::shared_mutex lock_;
};

std::unique_ptr<Configuration> NewConfig();

// Decodes a configuration document into `target`: keys matched without regard to case,
// unknown keys ignored, numbers and booleans taken as their text.
std::expected<void, base::Error> parseYamlText(std::string_view text, Configuration& target);
// The same for the built-in config.yaml ("read file errror %v", "parsing file error %v").
std::expected<void, base::Error> parseYaml(Configuration& target);
// Replaces the fields of the VEK_* variables that are present, even when empty.
void checkEnv(Configuration& c, const base::Env& env);

}  // namespace vek::state
