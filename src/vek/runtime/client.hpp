#pragma once
// The installer's view of the container engine: the checkpoint's containers, volumes, images
// and network, found by the membership label "<prefix>part-of=vek-checkpoint".

#include <chrono>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"
#include "vek/runtime/components.hpp"
#include "vek/runtime/engine_api.hpp"
#include "vek/runtime/engine_kind.hpp"

namespace vek::runtime {

// "<prefix>part-of=vek-checkpoint"
std::string MembershipFilter();

// One of the checkpoint's containers as the engine describes it.
struct ContainerState {
  std::string Id;
  std::string Name;   // compose's service name; the container's own name when it has none
  std::string State;  // "running", "exited", "restarting", ...
  int ExitCode = 0;
  int RestartCount = 0;
  std::string Health;         // "starting", "healthy", "unhealthy"; empty without a health check
  int FailingStreak = 0;      // the health check's failures in a row (none counted in its start period)
  std::string RestartPolicy;  // "no", "always", "unless-stopped", "on-failure"; empty when unknown
  std::string Image;          // the reference it was created from
  std::string ImageID;        // "sha256:..."
  // When the container last started; the epoch when the engine did not say.
  std::chrono::system_clock::time_point StartedAt{};
  // On a swarm, where the task was placed (the node's host name) and what the scheduler or the
  // node said when it failed; empty on a single engine.
  std::string Node;
  std::string Error;
};

// A network as the engine describes it.
struct NetworkFacts {
  std::string Id;
  std::string Name;
  std::string Driver;                     // "bridge", "overlay", ...
  std::string Scope;                      // "local", "swarm"
  std::vector<std::string> Subnets;       // of its address pools
  int Containers = 0;                     // attached to it on this engine
  std::vector<std::string> ContainerIDs;  // those containers
};

// The last lines of a container's output as the logs endpoint sends them: the frames of
// stdout and stderr (8-byte headers) joined in order, or the raw text of a terminal.
std::string JoinLogFrames(std::string_view body, bool terminal);

// Every call is bounded by its deadline (none: the engine's own pace). "The checkpoint's"
// means carrying the membership label.
class IClient {
 public:
  virtual ~IClient() = default;
  // The engine this client speaks to the checkpoint on.
  virtual EngineKind Kind() const = 0;
  // Where the checkpoint is spread over a swarm; nothing on one engine.
  virtual std::expected<std::optional<Topology>, base::Error> ReadTopology(Deadline ctx) = 0;
  // Creates and starts the component's container on its network (at the network's second
  // address when the engine allows). The container's id, or "" when it could not be created
  // or started (a container created but not started is removed again).
  virtual std::string Create(Deadline ctx, Component& component) = 0;
  // A bridge network with the given IPv4 subnet (the engine's choice when empty) and, unless
  // `ipv4Only`, an IPv6 one. Its id, or the engine's error.
  virtual std::expected<std::string, base::Error> CreateNetwork(Deadline ctx, const std::string& name,
                                                                const std::string& subnet, bool ipv4Only) = 0;
  // Removes one container by force with its anonymous volumes; a failure is also printed.
  virtual std::expected<void, base::Error> Delete(Deadline ctx, const std::string& id) = 0;
  // Delete for each of the checkpoint's containers, running or not: every one is tried; the
  // listing's failure or the first removal's (each also printed) is returned.
  virtual std::expected<void, base::Error> DeleteAll(Deadline ctx) = 0;
  // DeleteVolume for each of the checkpoint's volumes. Failures are printed, never returned.
  virtual std::expected<void, base::Error> DeleteAllVolumes(Deadline ctx) = 0;
  // Removes an image by reference or id, by force; the engine's error otherwise.
  virtual std::expected<void, base::Error> DeleteImage(Deadline ctx, const std::string& name) = 0;
  // Removes a network by id; the engine's error otherwise.
  virtual std::expected<void, base::Error> DeleteNetwork(Deadline ctx, const std::string& id) = 0;
  // Removes a volume by name, by force; a failure is also printed.
  virtual std::expected<void, base::Error> DeleteVolume(Deadline ctx, const std::string& name) = 0;
  // The ids of the checkpoint's containers: running ones, or with `all` every one.
  virtual std::expected<std::vector<std::string>, base::Error> GetAll(Deadline ctx, bool all) = 0;
  // The names of the checkpoint's volumes (none is an empty list).
  virtual std::expected<std::vector<std::string>, base::Error> GetAllVolumes(Deadline ctx) = 0;
  // The checkpoint's containers whose state is one of `states` ("exited", "created", ...).
  virtual std::expected<std::vector<std::string>, base::Error> GetAllInStates(
      Deadline ctx, const std::vector<std::string>& states) = 0;
  // The same containers (every one of the checkpoint's when `states` is empty), each with its
  // name, state, exit code, restarts, health, restart policy and start time.
  virtual std::expected<std::vector<ContainerState>, base::Error> DescribeInStates(
      Deadline ctx, const std::vector<std::string>& states) = 0;
  // The last `lines` lines of the container's stdout and stderr.
  virtual std::expected<std::string, base::Error> Logs(Deadline ctx, const std::string& id, int lines) = 0;
  // The code the container last exited with since `since`, from the engine's events (a container
  // the engine restarted runs again with its exit code reset); nothing when it did not exit then.
  virtual std::expected<std::optional<int>, base::Error> LastExitCode(Deadline ctx, const std::string& id,
                                                                      std::chrono::system_clock::time_point since) = 0;
  // The checkpoint's containers that died from `since` to `until` (by the engine's clock), from
  // the engine's events: each container's id with when it died, oldest first.
  virtual std::expected<std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>, base::Error>
  DiedBetween(Deadline ctx, std::chrono::system_clock::time_point since,
              std::chrono::system_clock::time_point until) = 0;
  // The engine API the client speaks through.
  virtual std::shared_ptr<EngineAPI> GetClient() = 0;
  // The container's address on the network named `network`; an error when it is not attached to it.
  virtual std::expected<std::string, base::Error> GetContainerIP(Deadline ctx, const std::string& id,
                                                                 const std::string& network) = 0;
  // The id of the network named exactly `name`, or "" when there is none or the engine fails.
  virtual std::string GetNetworkID(Deadline ctx, const std::string& name) = 0;
  // The ids of the networks named exactly `name` (the engine's filter matches parts of names).
  virtual std::expected<std::vector<std::string>, base::Error> NetworksNamed(Deadline ctx, const std::string& name) = 0;
  // Whether a network is named exactly `name`; an engine failure is printed and reads as no.
  virtual bool IsNetworkExists(Deadline ctx, const std::string& name) = 0;
  // The network named exactly `name`; nothing when there is none, the engine's error otherwise.
  virtual std::expected<std::optional<NetworkFacts>, base::Error> InspectNetwork(Deadline ctx,
                                                                                 const std::string& name) = 0;
  // Every network of the engine, with its subnets (the containers are not counted here).
  virtual std::expected<std::vector<NetworkFacts>, base::Error> ListNetworks(Deadline ctx) = 0;
  // The registry digest of an image by ID ("sha256:..." of "registry/name@sha256:..."), else the
  // ID itself (an image built here, or one the engine cannot describe).
  virtual std::string ImageDigest(Deadline ctx, const std::string& imageID) = 0;
  // The driver and scope of the network CreateNetwork makes: what the checkpoint can run on.
  virtual std::pair<std::string, std::string> NetworkKind() const = 0;
  // Stops a container at once (no grace period); one not running or gone is no failure.
  virtual std::expected<void, base::Error> Stop(Deadline ctx, const std::string& id) = 0;
  // Stop for each of the checkpoint's containers: every one is tried; the listing's failure or
  // the first stop's is returned.
  virtual std::expected<void, base::Error> StopAll(Deadline ctx) = 0;
};

class Docker : public IClient {
 public:
  Docker(std::shared_ptr<EngineAPI> client, std::shared_ptr<runtime::Converter> converter, std::ostream& out)
      : Client(std::move(client)), Converter(std::move(converter)), out_(out) {}
  std::shared_ptr<EngineAPI> Client;
  std::shared_ptr<runtime::Converter> Converter;

  EngineKind Kind() const override { return EngineKind::Docker; }
  std::expected<std::optional<Topology>, base::Error> ReadTopology(Deadline) override { return std::nullopt; }
  std::string Create(Deadline ctx, Component& component) override;
  std::expected<std::string, base::Error> CreateNetwork(Deadline ctx, const std::string& name,
                                                        const std::string& subnet, bool ipv4Only) override;
  std::expected<void, base::Error> Delete(Deadline ctx, const std::string& id) override;
  std::expected<void, base::Error> DeleteAll(Deadline ctx) override;
  std::expected<void, base::Error> DeleteAllVolumes(Deadline ctx) override;
  std::expected<void, base::Error> DeleteImage(Deadline ctx, const std::string& name) override;
  std::expected<void, base::Error> DeleteNetwork(Deadline ctx, const std::string& id) override;
  std::expected<void, base::Error> DeleteVolume(Deadline ctx, const std::string& name) override;
  std::expected<std::vector<std::string>, base::Error> GetAll(Deadline ctx, bool all) override;
  std::expected<std::vector<std::string>, base::Error> GetAllVolumes(Deadline ctx) override;
  std::expected<std::vector<std::string>, base::Error> GetAllInStates(Deadline ctx,
                                                                      const std::vector<std::string>& states) override;
  std::expected<std::vector<ContainerState>, base::Error> DescribeInStates(
      Deadline ctx, const std::vector<std::string>& states) override;
  std::expected<std::string, base::Error> Logs(Deadline ctx, const std::string& id, int lines) override;
  std::expected<std::optional<int>, base::Error> LastExitCode(Deadline ctx, const std::string& id,
                                                              std::chrono::system_clock::time_point since) override;
  std::expected<std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>, base::Error> DiedBetween(
      Deadline ctx, std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point until) override;
  std::shared_ptr<EngineAPI> GetClient() override { return Client; }
  std::expected<std::string, base::Error> GetContainerIP(Deadline ctx, const std::string& id,
                                                         const std::string& network) override;
  std::string GetNetworkID(Deadline ctx, const std::string& name) override;
  std::expected<std::vector<std::string>, base::Error> NetworksNamed(Deadline ctx, const std::string& name) override;
  bool IsNetworkExists(Deadline ctx, const std::string& name) override;
  std::expected<std::optional<NetworkFacts>, base::Error> InspectNetwork(Deadline ctx,
                                                                         const std::string& name) override;
  std::expected<std::vector<NetworkFacts>, base::Error> ListNetworks(Deadline ctx) override;
  std::string ImageDigest(Deadline ctx, const std::string& imageID) override;
  std::pair<std::string, std::string> NetworkKind() const override { return {"bridge", "local"}; }
  std::expected<void, base::Error> Stop(Deadline ctx, const std::string& id) override;
  std::expected<void, base::Error> StopAll(Deadline ctx) override;

 private:
  // The address a resolver asks for on the network: the second of its first IPv4 subnet; ""
  // when the network has none.
  std::string resolverAddress(Deadline ctx, const std::string& networkID);
  // A removal whose failure is also printed.
  std::expected<void, base::Error> removePrinting(Deadline ctx, const std::string& path, const Query& query);
  std::ostream& out_;
};

// Removes a network whose containers are gone. A container removed a moment ago can hold its
// endpoint a little longer than the engine lists it, so the engine is asked again for up to 10 s
// while it answers "active endpoints"; an engine that never lets it go is told to be restarted.
std::expected<void, base::Error> DeleteUnusedNetwork(IClient& client, const std::string& id);

// How far the engine's clock is ahead of this host's (behind when negative), from its own
// time in GET /info, read halfway through the request.
std::expected<std::chrono::system_clock::duration, base::Error> EngineClockOffset(const EngineAPI& api, Deadline ctx);

std::expected<std::unique_ptr<Docker>, base::Error> NewDockerClient(std::shared_ptr<runtime::Converter> converter,
                                                                    const base::Env& env, std::ostream& out);
// The client for the engine of that kind (a Swarm or a Docker: engine_clients.cpp).
std::expected<std::unique_ptr<IClient>, base::Error> GetClient(EngineKind engine, const base::Env& env,
                                                               std::ostream& out);

}  // namespace vek::runtime
