#pragma once
// What compose has deployed on one engine: the checkpoint's containers with the labels compose
// gives them, among them the hash of the configuration each was created from, so that a new
// rendering can be judged service by service against what runs.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vek/runtime/engine_api.hpp"

namespace vek::runtime {

struct DeployedContainer {
  std::string Id;
  std::string Service;     // com.docker.compose.service
  int Number = 1;          // com.docker.compose.container-number
  std::string ConfigHash;  // com.docker.compose.config-hash; empty for one compose did not make
  std::string Image;       // the reference it was created from
  std::string State;       // "running", "exited", ...
  std::string ImageID;     // the image it runs, "sha256:..."
  // "cbot", "cbot-2": the name the wait and status use.
  std::string Name() const { return Number > 1 ? Service + "-" + std::to_string(Number) : Service; }
};

// The checkpoint's containers (all states) from the engine's listing; a container without a
// compose service label (the resolver a public checkpoint starts itself) is left out.
std::expected<std::vector<DeployedContainer>, base::Error> ListDeployed(const EngineAPI& api, Deadline ctx);

// `docker compose config --hash "*"` read: each service's name and configuration hash.
std::map<std::string, std::string> ReadServiceHashes(const std::string& output);

}  // namespace vek::runtime
