#pragma once
// The checkpoint deployed as a Swarm stack from the manager the installer runs on: the same
// rendered files as for one engine, resolved by `docker compose config`, rewritten into a
// stack file and handed to `docker stack deploy`.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/deploy/stack_document.hpp"
#include "vek/runtime/swarm.hpp"

namespace vek::actions {

inline constexpr const char* kStackFile = "docker-stack.yaml";

// The engine must be a manager of an active swarm: a host outside any swarm, or a worker, is
// refused with what to run instead.
std::expected<runtime::SwarmMembership, base::Error> CheckSwarmManager(Installer& installer);

// The stack file of the rendered files in `folder` (the application folder, or another that
// holds a .env and docker-compose.yaml) of `values` with the services of `profiles`, resolved by
// compose as the application folder's project.
std::expected<deploy::StackDocument, base::Error> ResolveStack(Installer& installer, const deploy::Values& values,
                                                               const std::vector<std::string>& profiles,
                                                               const std::string& folder);

// Deploys the files prepareTemplate wrote, with the services of `profiles` ("vave" or
// "public"). The registry login reaches the nodes with the deployment (a client
// configuration of this run's own, removed after it); the stack file is removed with the
// other rendered files after a success.
std::expected<void, base::Error> DeployStack(Installer& installer, const deploy::Values& values,
                                             const std::vector<std::string>& profiles);

// How long a deploy may take to converge: compose's limit, or `converge` (the run's wait and a
// minute more) when that is longer.
std::chrono::nanoseconds StackDeployLimit(std::chrono::nanoseconds compose, std::chrono::seconds converge);

// The deploy returns once the engine has the new definitions; their tasks follow. Waits, within the
// compose command limit, until every service's update has ended and each slot's task of the
// new definition has run or failed (as `compose up` is done once its containers started), so that
// the wait for the services that follows looks at the new tasks, not the ones they replace. A
// slot left running two tasks (runtime::ReadExtraTasks) has its service's tasks made anew once;
// one that still does at the limit is named in the error with what has not finished.
std::expected<void, base::Error> WaitForDeploy(Installer& installer);

}  // namespace vek::actions
