#pragma once
// Which engine the checkpoint runs on: one Docker engine (compose's containers) or a Docker
// Swarm this host manages (the stack's services and their tasks). Resolved once per run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::runtime {

enum class EngineKind { Docker, Swarm };

// "docker", "swarm": the word of --engine, of the cache and of status.
const char* EngineName(EngineKind kind);
// The kind a word names; nothing for any other word.
std::optional<EngineKind> ParseEngineKind(std::string_view name);

// One service of the stack with its tasks' count.
struct StackService {
  std::string ID;
  std::string Name;  // without the stack's prefix
  int Desired = 0;
  int Running = 0;
};

// A node of the swarm.
struct SwarmNode {
  std::string ID;
  std::string Hostname;
  std::string Role;   // "manager", "worker"
  std::string State;  // "ready", "down", ...
};

// Where the checkpoint's services are spread: the swarm's nodes and the stack's services.
struct Topology {
  std::vector<SwarmNode> Nodes;
  std::vector<StackService> Services;
};

}  // namespace vek::runtime
