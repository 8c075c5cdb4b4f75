#pragma once
// What is installed and how it runs, from the cache and the engine only (nothing is asked of
// the service): the station, the versions, every service with its state, health, restarts,
// time up and image, the proxy (password masked), the network, the last run and what to do
// next when something is wrong.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/arg.hpp"
#include "vek/base/error.hpp"
#include "vek/runtime/swarm.hpp"

namespace vek::actions {

// Unknown: the cache or the engine could not be read, so nothing can be said of the services.
enum class Overall { Healthy, NotInstalled, Degraded, Unknown };

// The exit status a script reads: 0 healthy, 1 not installed, 2 degraded, 3 unknown.
int StatusCode(Overall overall);
const char* OverallName(Overall overall);  // "healthy", "not-installed", "degraded", "unknown"

struct ServiceStatus {
  std::string Name;
  std::string State;   // the engine's: "running", "exited", "restarting", ...
  std::string Health;  // "healthy", "unhealthy", "starting"; empty without a health check
  int Restarts = 0;
  std::optional<long long> UpSeconds;  // none when not running
  std::string Image;                   // the reference it runs
  std::string Digest;                  // the registry digest, else the image ID
  std::string Problem;                 // what is wrong, in English; empty when it is fine
  std::string Node;                    // on a swarm, the node the task was placed on
};

struct StatusReport {
  Overall State = Overall::NotInstalled;
  std::string InstallerVersion;
  std::string StackVersion;  // from the last check of the service's versions; empty when unknown
  std::string TunnelID;      // empty for a public checkpoint or none
  bool Public = false;
  std::optional<bool> Activated;  // none when the install has not reported yet
  std::string Proxy;              // the URL with its password masked; empty without a proxy
  std::string NoProxy;
  // What keeps the engine from running with the checkpoint's proxy (no drop-in, another proxy, a
  // restart still to come), in English; empty when it runs with it or there is none.
  std::string EngineProxyDrift;
  std::string Network;
  std::string Subnet;
  std::string LastStep;                 // the install journal's last step; empty without one
  std::int64_t Deployed = 0;            // when the last install or update finished; 0: unknown
  std::vector<ServiceStatus> Services;  // on a swarm, one per task
  runtime::EngineKind Engine = runtime::EngineKind::Docker;
  // On a swarm: its nodes, and the stack's services with their running and desired tasks.
  std::vector<runtime::SwarmNode> Nodes;
  std::vector<runtime::StackService> StackServices;
  // What to do next: a catalogue key and its values; empty when all is well.
  std::string NextKey;
  std::vector<base::Arg> NextArgs;
  std::string Next;     // the same in English, for the JSON and the log
  std::string Unknown;  // why the state is unknown: what could not be read
};

// What status found, for its verdict.
struct StatusFacts {
  bool Installed = false;    // a station, a public checkpoint, a journal or containers
  std::string Changing;      // the cache's mark of a command that did not finish
  bool Resumable = false;    // an enrolled station's install did not finish
  bool NoServices = false;   // the engine runs none of the checkpoint's containers
  bool Problems = false;     // a service not running or missing, a stack service short of replicas
  bool EngineDrift = false;  // the engine does not run with the checkpoint's proxy
  bool Drift = false;        // a container differs from what the stored values run
};
struct StatusVerdict {
  Overall State = Overall::Healthy;
  std::string NextKey;  // what to run next, as a catalogue key; empty: nothing
  std::vector<base::Arg> NextArgs;
};
// The verdict, the first of these that holds: not installed; an uninstall the service refused;
// an interrupted command; an unfinished install; stopped; services with problems; the engine's
// proxy; drift; else healthy.
StatusVerdict JudgeStatus(const StatusFacts& facts);

// The report; a cache or an engine that cannot be read gives the state Unknown with the reason.
std::expected<StatusReport, base::Error> CollectStatus(Installer& installer);
// The report of a run that cannot look at all (no log, not root, no configuration or cache
// folder): the state Unknown with the reason and what to do.
StatusReport UnknownStatus(const std::string& why);

// The documented JSON shape (schema "vek-installer/status/v1").
std::string StatusJSON(const StatusReport& report);

}  // namespace vek::actions
