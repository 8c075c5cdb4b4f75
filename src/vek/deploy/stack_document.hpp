#pragma once
// The checkpoint as a Swarm stack: the compose document as `docker compose config` resolves it
// (values filled in, one profile's services) rewritten for `docker stack deploy`. What Swarm
// cannot express goes (container names, start order, profiles), what it says differently is
// said its way (the restart condition, the shared-memory size), and every service is placed:
//
// - kept on the manager the installer runs on: a service that publishes a port, mounts a named
//   volume (the sockets and caches that services share are local to one node) or binds any
//   host path other than the assets folder (the docker socket, the application folder's files);
// - spread over every node: the rest, the agents that reach the others over the network only.
//   The assets folder must exist on every node (a shared file system there lets nginx serve
//   what agents on other nodes write).
//
// A port published on loopback only is left out: Swarm publishes on every interface of a node.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vek/base/error.hpp"

namespace vek::deploy {

struct StackInputs {
  std::string ManagerNodeID;    // where the kept services go (the installer's own node)
  std::string AssetsPath;       // the one host folder the spread services may bind
  std::string Project = "vek";  // compose's project: its containers are "<project>-<service>-<n>"
};

struct StackPlacement {
  std::string Service;
  bool Kept = false;  // on the manager; otherwise spread
  std::string Why;    // what keeps it there ("named volume redis_cache"); empty when spread
};

struct StackDocument {
  std::string YAML;
  std::vector<StackPlacement> Placements;  // by service name
  std::vector<std::string> LeftOut;        // what was dropped, in words for the log
};

std::expected<StackDocument, base::Error> MakeStackDocument(std::string_view resolvedCompose,
                                                            const StackInputs& inputs);

}  // namespace vek::deploy
