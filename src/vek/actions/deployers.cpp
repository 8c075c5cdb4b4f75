/*
 * Sends a prepared run down one of two paths, containers run by compose or a stack on a swarm,
 * behind one interface. Neither class holds state: Start and PlanServices hand the work to free
 * functions and drop the arguments their engine has no use for. A caller gets its object from
 * DeployerFor, and only the stack has a demand on the host to check.
 */
#include "vek/actions/deployer.hpp"
#include "vek/actions/installer.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/actions/swarm_stack.hpp"

namespace vek::actions {
namespace {

class ComposeDeployer final : public Deployer {
 public:
  std::expected<void, base::Error> Start(Installer& installer, const deploy::Values&,
                                         const runtime::Builder& builder) const override {
    // The builder alone yields the command, so the values are not needed here.
    return composeWithTimeLimit(installer, builder.Build());
  }
  std::expected<void, base::Error> PlanServices(Installer& installer, const deploy::Values&, const std::string& env,
                                                const std::string& compose, const std::vector<std::string>& profiles,
                                                const std::map<std::string, std::string>& retags,
                                                Plan& plan) const override {
    return PlanContainers(installer, env, compose, profiles, retags, plan);
  }
  bool RunsComposeContainers() const override { return true; }
};

class StackDeployer final : public Deployer {
 public:
  std::expected<void, base::Error> Start(Installer& installer, const deploy::Values& values,
                                         const runtime::Builder& builder) const override {
    // Only the builder's profiles count for a stack; its compose command is never built.
    return DeployStack(installer, values, builder.Profiles());
  }
  std::expected<void, base::Error> PlanServices(Installer& installer, const deploy::Values& values,
                                                const std::string& env, const std::string& compose,
                                                const std::vector<std::string>& profiles,
                                                const std::map<std::string, std::string>&, Plan& plan) const override {
    // A stack's services name their images by reference; the swarm resolves them itself.
    return PlanStack(installer, values, env, compose, profiles, plan);
  }
  bool RunsComposeContainers() const override { return false; }
  // A stack is deployed from a manager of an active swarm.
  const char* HostCheckKey() const override { return "swarmManagerCheck"; }
  std::expected<void, base::Error> CheckHost(Installer& installer) const override {
    // Only the error matters; what the check returns on success is dropped.
    auto member = CheckSwarmManager(installer);
    if (!member) return std::unexpected(member.error());
    return {};
  }
};

}  // namespace

const Deployer& DeployerFor(runtime::EngineKind kind) {
  // Local statics are built once, on the first call, even with several threads, so nobody owns or
  // frees what the reference names. Any kind but Swarm gets compose.
  static const ComposeDeployer compose;
  static const StackDeployer stack;
  if (kind == runtime::EngineKind::Swarm) return stack;
  return compose;
}

}  // namespace vek::actions
