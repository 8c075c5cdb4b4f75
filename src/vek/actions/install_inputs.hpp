#pragma once
// What an install starts from, read before it changes anything: whether the checkpoint is a
// public one, whether the run goes on with an enrolled station's unfinished install (its
// journal), and the values, subnet and address family it deploys with. The resume rules in one
// pure function, which the install and its plan both begin with.

#include <expected>
#include <memory>
#include <string>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"
#include "vek/state/cache.hpp"

namespace vek::actions {

struct InstallInputs {
  bool Public = false;
  bool Resuming = false;  // an enrolled station's unfinished install goes on from its journal
  std::shared_ptr<const state::Journal> Journal;
  deploy::Values Values;  // what the run deploys
  std::string Subnet;     // empty: the engine picks
  bool IPV4Only = false;
};

// From the cache `record`, whether the environment is public, the built-in `defaults` and this
// run's `given` values, `subnet` and `ipv4Only`: an enrolled station's unfinished install (never
// a public one) resumes with its journal's values (the defaults when it recorded none), subnet
// and address family, this run's laid over them (a subnet given now wins, --ipv4 adds); anything
// else is a new install of the defaults with this run's values laid over them. The error: values
// that cannot be laid over.
std::expected<InstallInputs, base::Error> PrepareInstall(const state::Cache& record, bool isPublic,
                                                         const deploy::Values& defaults, const deploy::Values& given,
                                                         const std::string& subnet, bool ipv4Only);

}  // namespace vek::actions
