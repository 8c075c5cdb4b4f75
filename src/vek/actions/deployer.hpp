#pragma once
// How the rendered deployment reaches the engine: compose's containers on one engine, the
// stack "vek" on a swarm. Chosen once with the engine, when the run is prepared; the actions
// ask it rather than the engine's kind.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/engine_kind.hpp"

namespace vek::actions {

struct Installer;
struct Plan;

class Deployer {
 public:
  virtual ~Deployer() = default;
  // Brings up the services of the builder's profiles from the files prepareTemplate wrote of
  // `values`, within the compose command limit.
  virtual std::expected<void, base::Error> Start(Installer& installer, const deploy::Values& values,
                                                 const runtime::Builder& builder) const = 0;
  // Adds the plan's steps for the services of the rendered files (of `values`) against what the
  // engine runs, once the tags of `retags` name the images given there.
  virtual std::expected<void, base::Error> PlanServices(Installer& installer, const deploy::Values& values,
                                                        const std::string& env, const std::string& compose,
                                                        const std::vector<std::string>& profiles,
                                                        const std::map<std::string, std::string>& retags,
                                                        Plan& plan) const = 0;
  // Whether the services run as compose's containers, each of which status can hold against
  // what the stored values render; every replica of a service then gets the same environment.
  // A swarm's tasks are the scheduler's, each with its own.
  virtual bool RunsComposeContainers() const = 0;
  // What it needs of the host beyond a working engine (a swarm's manager), checked while the run
  // is prepared: the catalogue key of the line that tells it, or nullptr when nothing is needed.
  virtual const char* HostCheckKey() const { return nullptr; }
  virtual std::expected<void, base::Error> CheckHost(Installer&) const { return {}; }
};

// The deployer of the engine's kind (deployers.cpp holds both); lives as long as the program.
const Deployer& DeployerFor(runtime::EngineKind kind);

}  // namespace vek::actions
