#pragma once
// What a command that changes the host would do, worked out before it does any of it: the
// desired state (the values, the station, the options) against what the engine, its settings
// and the files hold now. `--dry-run` shows it and stops there.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/deployed.hpp"
#include "vek/runtime/swarm.hpp"

namespace vek::actions {

// One thing the command would do, or leave as it is, and why.
struct PlanStep {
  std::string Area;     // "engine", "network", "images", "service", "exchange", "files"
  std::string Action;   // "keep", or what changes: "create", "recreate", "start", "remove", "pull", "write", ...
  std::string Subject;  // what it is done to
  std::string Why;
};

struct Plan {
  std::string Command;
  std::vector<PlanStep> Steps;
  // The rendered files as last deployed against the new ones, unified, every known secret
  // masked; empty when they are the same or there is nothing to compare with.
  std::string Diff;

  void Add(std::string area, std::string action, std::string subject, std::string why) {
    Steps.push_back({std::move(area), std::move(action), std::move(subject), std::move(why)});
  }
  // Whether any step changes something.
  bool Changes() const;
  // The first step the command refuses at (action "refuse"): the run would stop there, before
  // it changes anything; null when there is none.
  const PlanStep* Refusal() const;
};

// Writes `plan`'s steps to the log, a line each: what a run carries out, as its dry run shows it.
void LogPlan(const Plan& plan);

// The network step of `decision`: keep, create, recreate, refuse or remove it.
void PlanNetworkDecision(const NetworkDecision& decision, Plan& plan);

// What a command that renders and starts the checkpoint deploys.
struct DeploymentPlanInputs {
  deploy::Values Values;                 // the values it deploys
  std::optional<deploy::Values> Before;  // the values last deployed; none: nothing to compare with
  bool Public = false;
  std::string DNSIP;
  bool Pulls = true;      // the command pulls the missing images itself (start leaves them to compose)
  bool Kerberos = false;  // the planned rendering adds the krb5 mounts
  // The cache as the command will have it when it renders (the proxy's, a public checkpoint's
  // agents); none: as it is. A plan changes no cache, not even the one in memory.
  std::optional<state::Cache> Record;
  // The network as the command decided it (install, which makes it); none: the one the command
  // needs, which must be there.
  std::optional<NetworkDecision> Network;
  // The images the command loads from a bundle before it starts anything: never pulled, and the
  // registry is not asked about them.
  std::vector<std::string> Loaded;
  // The tags the command points at images before it starts anything (a bundle's load, a
  // rollback putting back what an update moved), each with the image ID it will name.
  std::map<std::string, std::string> Retags;
  // A new station before its enrolment: the images it may need (browsers included), as the
  // install weighs and looks for them before it spends the token.
  bool BeforeEnrolment = false;
};

// The images to pull (with the room on the engine's data root), the network, each service
// (create, re-create with the change that makes it, start, keep, remove: compose's own hash of
// each service's configuration against the label of its containers on one engine) and the
// rendered files with their diff. Renders in memory and in a scratch folder of its own only.
std::expected<void, base::Error> PlanDeployment(Installer& installer, const DeploymentPlanInputs& inputs, Plan& plan);

// What compose would deploy of a service: its image, its replicas and the hash of its
// configuration, as `compose up` labels its containers, and the image its reference will name
// when compose runs ("sha256:..."; empty when the engine has none by that name yet).
struct ComposeService {
  std::string Image;
  int Replicas = 1;
  std::string Hash;
  std::string ImageID;
};

// Each service of `wanted` against its containers on one engine (`running`, in the order of
// their numbers): kept when the hash and the image are the same and it runs, started when it does not run,
// re-created with the change that makes it, created for a replica the engine lacks, removed
// beyond the replicas asked for or when the service is no longer wanted.
void PlanServices(const std::map<std::string, ComposeService>& wanted,
                  const std::vector<runtime::DeployedContainer>& running, Plan& plan);

// The checkpoint's containers on one engine against `rendered` (the .env and compose document
// as the command renders them) with `profiles`: compose's `config --hash` of each service, run
// on copies in a scratch folder of this run's own, against the containers' labels, and the
// image each service's reference will name (from `retags`, or the engine's tag now) against the
// image each container runs.
std::expected<void, base::Error> PlanContainers(Installer& installer, const std::string& env,
                                                const std::string& compose, const std::vector<std::string>& profiles,
                                                const std::map<std::string, std::string>& retags, Plan& plan);

// Whether compose takes the rendered `env` and `compose` with `profiles` (`docker compose
// config` on copies in a scratch folder of this run's own); its refusal is the error.
std::expected<void, base::Error> CheckComposeAccepts(Installer& installer, const std::string& env,
                                                     const std::string& compose,
                                                     const std::vector<std::string>& profiles);

// The services of a stack file as the swarm is to run them; an error when it does not read.
std::expected<std::vector<runtime::StackServiceSpec>, base::Error> ReadStackFile(const std::string& yaml);

// Each service of the stack file (`wanted`) against the swarm's (`running`): kept when its image,
// environment and replicas are the same, updated with what changes (the environment by its keys
// only: values may be secrets), created when the swarm lacks it, removed when no longer wanted.
void PlanStackServices(const std::vector<runtime::StackServiceSpec>& wanted,
                       const std::vector<runtime::StackServiceSpec>& running, Plan& plan);

// The stack's services on a swarm against `env` and `compose` with `profiles`: the stack file
// made from copies in a scratch folder of this run's own, against the services' definitions.
std::expected<void, base::Error> PlanStack(Installer& installer, const deploy::Values& values, const std::string& env,
                                           const std::string& compose, const std::vector<std::string>& profiles,
                                           Plan& plan);

// The checkpoint's containers removed (stop, uninstall); with `volumes` (uninstall --prune) also
// its volumes.
std::expected<void, base::Error> PlanRemoval(Installer& installer, bool volumes, Plan& plan);

}  // namespace vek::actions
