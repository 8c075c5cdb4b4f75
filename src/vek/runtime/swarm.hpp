#pragma once
// The checkpoint on a Docker Swarm: the services of the stack "vek", deployed by
// `docker stack deploy` from a manager, and their tasks on every node. The same client as for
// one engine where the engine's objects are the same (images, volumes, the resolver's
// container); the stack's services and tasks where a single engine has containers.

#include <chrono>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vek/runtime/client.hpp"

namespace vek::runtime {

inline constexpr const char* kStackName = "vek";

// What the engine says of its place in a swarm.
struct SwarmMembership {
  std::string State;  // "inactive", "pending", "active", "error", "locked"
  bool Manager = false;
  std::string NodeID;
  std::string NodeAddr;
};

std::expected<SwarmMembership, base::Error> GetSwarmMembership(const EngineAPI& api, Deadline ctx);

// The stack's tasks read as containers (see Swarm::DescribeInStates) from the engine's answers
// to GET /services and GET /tasks; node IDs named by `hostnames` where it knows them. Whatever
// the answers hold, never more than a list (a member of the wrong kind reads as absent).
std::vector<ContainerState> ReadStackTasks(const nlohmann::json& services, const nlohmann::json& tasks,
                                           const std::map<std::string, std::string>& hostnames);

// What keeps a `docker stack deploy` from being done, one entry per service in its words
// ("cbot: update in progress", "fpm: 1 of 4 tasks started"), from the engine's answers to
// GET /services and GET /tasks of the current definitions: an update under way, or a slot whose task
// of the current definition has not yet run (or failed). A halted update (paused, rolled back) is
// done: the tasks tell how it ended. Empty when the stack is deployed.
std::vector<std::string> ReadUnfinishedDeploy(const nlohmann::json& services, const nlohmann::json& tasks);
std::expected<std::vector<std::string>, base::Error> UnfinishedDeploy(const EngineAPI& api, Deadline ctx);

// The stack's services (their full names) one of whose slots runs more than one task of the
// current definition once no update is under way, each with what runs ("redis: 2 tasks run in
// slot 1"). Swarm's start-first updater leaves one behind when the task it replaces was shut
// down by the restart policy first, whose own replacement then runs beside the updater's.
struct ExtraTasks {
  std::string Service;
  std::string Why;
};
std::vector<ExtraTasks> ReadExtraTasks(const nlohmann::json& services, const nlohmann::json& tasks);
std::expected<std::vector<ExtraTasks>, base::Error> FindExtraTasks(const EngineAPI& api, Deadline ctx);

// A service of the stack as the swarm is to run it or runs it: its image (without the digest a
// deploy pins it to), its environment ("KEY=value", sorted) and its replicas.
struct StackServiceSpec {
  std::string Name;  // without the stack's prefix
  std::string Image;
  std::vector<std::string> Env;
  int Replicas = 1;
};

// The stack's services from the engine's answer to GET /services; members of the wrong kind read
// as absent, and no more than the answer's entries come out.
std::vector<StackServiceSpec> ReadStackSpecs(const nlohmann::json& services);
std::expected<std::vector<StackServiceSpec>, base::Error> StackSpecs(const EngineAPI& api, Deadline ctx);

class Swarm : public Docker {
 public:
  using Docker::Docker;

  // An attachable overlay network, so that the resolver and the browsers' containers can join it;
  // IPv4 only.
  std::expected<std::string, base::Error> CreateNetwork(Deadline ctx, const std::string& name,
                                                        const std::string& subnet, bool ipv4Only) override;
  std::pair<std::string, std::string> NetworkKind() const override { return {"overlay", "swarm"}; }
  // The stack's services (`all` is the same: a service is there or not).
  std::expected<std::vector<std::string>, base::Error> GetAll(Deadline ctx, bool all) override;
  // The current task of every slot of every service of the stack, as a container would be
  // described: the name with the slot after the first ("cbot-2"), the task's state in the
  // engine's words ("running", "pending", ...; a failed or ended task is "exited" with its exit
  // code), the tasks the slot had before it as restarts, the node and the error. Only tasks of
  // the service's current definition count: a slot an update has not reached yet is "new".
  std::expected<std::vector<ContainerState>, base::Error> DescribeInStates(
      Deadline ctx, const std::vector<std::string>& states) override;
  // The last lines of a task's output, wherever it runs.
  std::expected<std::string, base::Error> Logs(Deadline ctx, const std::string& id, int lines) override;
  // Both remove the stack's services, then the checkpoint's containers started beside them
  // (the resolver); the tasks' containers are waited for (at most a minute), so that volumes
  // and the network can go after them.
  std::expected<void, base::Error> StopAll(Deadline ctx) override;
  std::expected<void, base::Error> DeleteAll(Deadline ctx) override;

  EngineKind Kind() const override { return EngineKind::Swarm; }
  // The swarm's nodes and the stack's services.
  std::expected<std::optional<Topology>, base::Error> ReadTopology(Deadline ctx) override;

  std::expected<std::vector<StackService>, base::Error> Services(Deadline ctx);
  std::expected<std::vector<SwarmNode>, base::Error> Nodes(Deadline ctx);
};

}  // namespace vek::runtime
