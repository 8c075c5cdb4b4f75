#pragma once
// The one redeploy of an installed checkpoint, which update, rollback, start, `update
// kerberos` and the proxy change all carry out: the change put on record, the tags it points
// back moved, engine settings that this run or an earlier one left pending brought into force
// (their restart stops every container, so it comes before the start, never after), the values
// rendered as the cache says the checkpoint was installed (its profile, its resolver's address)
// and started within the compose time limit, the wait for the services; and when they do not
// run, the values before them started again, where the command has any.

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/image_tags.hpp"
#include "vek/actions/installer.hpp"
#include "vek/actions/service_wait.hpp"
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

// A redeploy as a command decided it.
struct Redeployment {
  deploy::Values Values;  // the values deployed
  RedeployInputs Render;
  WaitOptions Wait;     // the wait for the services after compose
  WaitWatcher Watcher;  // hears of the services while waiting for Values
  // What the change is called on record while it runs ("update", "rollback"): an interrupted one
  // leaves old and new containers side by side, and the next command and status say so. Empty:
  // nothing is put on record (the values deployed are the ones on record).
  std::string What;
  // Tags pointed at these images before anything starts (a rollback's; those an interrupted
  // change moved); with What, the images they named before are put on record first.
  ImageTags PointBack;
  // Started again when Values do not run; none: there is nothing to go back to.
  std::optional<deploy::Values> Previous;
  // The engine's settings brought into force before anything starts (those an earlier run wrote
  // and the engine has not taken: PendingEngineSettings); none: the command brought its own first
  // (the proxy change).
  std::optional<EngineSettingsDecision> Engine;
};

// The engine's settings an earlier run left pending (the cache's mark), as every redeploy brings
// them into force and its plan shows them.
EngineSettingsDecision PendingEngineSettings(Installer& installer);

// What became of a redeploy.
struct Applied {
  std::optional<base::Error> Failed;         // why the values do not run; empty on success
  std::vector<NotReady> NotRunning;          // the services that did not start, when that was why
  std::optional<base::Error> RestoreFailed;  // the values before could not be started again either
  deploy::Values Deployed;                   // on success, the values as rendered
};

// Carries `redeployment` out, its engine settings first. The change is on record in the cache (Cache::Changing) from
// before compose until the command saves its values, or until the values before run again; a record that cannot be
// written fails it before anything is started. When the values do not run, the last lines of the services that did not
// start are taken (the restore replaces them), the tags the change moved are pointed back and Previous is started and
// waited for.
Applied CarryOut(Installer& installer, const Redeployment& redeployment, std::ostream& out);

}  // namespace vek::actions
