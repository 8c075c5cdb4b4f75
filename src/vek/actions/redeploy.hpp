#pragma once
// The one redeploy of an installed checkpoint, which update, rollback, start, `update
// kerberos` and the proxy change all take: engine settings that this run or an earlier one left
// pending brought into force first (their restart stops every container, so it comes before the
// start, never after), then the values given rendered as the cache says the checkpoint was
// installed (its profile, its resolver's address) and started within the compose
// time limit, and the rendered files removed after success.

#include <expected>
#include <ostream>
#include <string>

#include "vek/actions/installer.hpp"
#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::actions {

struct RedeployInputs {
  bool Kerberos = false;  // the krb5 mounts added to the services that take them
  std::string DNSIP;      // the resolver's address; empty: the cache's
};

// The values as rendered (what the cache keeps of a deployment). The error names the step that
// failed: the engine's settings, or the start (compose's error, as the runner gave it). The
// rendered files stay after a failed start, for the log's reader.
std::expected<deploy::Values, base::Error> Redeploy(Installer& installer, const deploy::Values& values,
                                                    const RedeployInputs& inputs, std::ostream& out);

}  // namespace vek::actions
