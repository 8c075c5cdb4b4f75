#pragma once
// The actions on an existing installation: Update re-renders from the stored values and the
// operator's new ones, pulls and re-runs compose; Start re-renders and re-runs compose; Stop
// stops and removes the checkpoint's containers.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "vek/actions/image_tags.hpp"
#include "vek/actions/installer.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/redeploy.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/actions/service_wait.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::actions {

class OfflineBundle;

// An update is all or nothing: the images are pulled while the checkpoint runs on, the new
// values are started and verified, and when compose or the verification fails the values
// that ran before are started again. The cache takes the new values only after success.
struct Update {
  Installer& installer;
  std::mutex Lock;  // declared; no operation takes it
  // The values the change deploys (once it ran: as rendered, which the cache keeps).
  deploy::Values Values;
  // The values that ran before: the cached tree, or the bundle's when the cache holds none.
  deploy::Values Previous;
  WaitOptions Wait;     // the wait for the services after compose
  WaitWatcher Watcher;  // hears of the services while waiting for the new values
  // What this change is called on record while it runs ("update", "rollback"): an interrupted
  // one leaves old and new containers side by side, and the next command and status say so.
  std::string What = "update";

  // The stored values with the operator's `values` laid over them.
  void InitUpdate(const deploy::Values& values) {
    Previous = StoredValues(installer, deploy::EmptyTable());
    Values = StoredValues(installer, values);
  }
  // Where an update and its plan begin: InitUpdate, and with `bundleFolder` the bundle checked
  // whole, holding every image of the values (Offline); an error refuses the update before
  // anything is loaded or pulled.
  std::expected<void, base::Error> Prepare(const deploy::Values& values, const std::string& bundleFolder);
  std::shared_ptr<const OfflineBundle> Offline;
  // Set by InitRollback when an update was interrupted: the rollback returns to the values in
  // force before it (the stored ones) and the history stays as it is.
  bool UndoesInterrupted = false;
  // Set by InitRollback: the tags the update it undoes moved, each with the image the values it
  // returns to ran; Apply points them back (recording where they pointed) before it starts.
  ImageTags PointBack;

  // Instead of InitUpdate: the values that ran before the last update become the new ones, or,
  // after an interrupted update, the values in force before it. Fails when there are none, and
  // when an image they ran under a tag the update moved is gone from the engine.
  std::expected<void, base::Error> InitRollback();
  // The images of an update from `bundle`: the tags its load moves put on record with the
  // images they name now (and the update as under way), then the bundle brought in. A failure
  // leaves the record as it was.
  std::expected<void, base::Error> BringBundle(const OfflineBundle& bundle);
  std::expected<void, base::Error> DownloadImages(const runtime::PullOptions& options);
  // What the update or rollback redeploys, which Apply carries out and MakePlan shows: Values,
  // recorded as What, PointBack first, Previous started again when they do not run.
  Redeployment redeployment() const {
    return {Values, {}, Wait, Watcher, What, PointBack, Previous, PendingEngineSettings(installer)};
  }
  // CarryOut of redeployment(); on success Values are as rendered.
  Applied Apply(std::ostream& out);
  // Stores the values in the cache; the ones they replace go to the front of the history.
  std::expected<void, base::Error> SaveCache();
  // After a rollback: stores the values and drops them from the front of the history (the
  // values left are not kept); after one that undid an interrupted update, only clears the mark.
  std::expected<void, base::Error> SaveRollback();

  // What the update with the operator's `values` (from the bundle in `bundleFolder`, when not
  // empty) would do, from Prepare; the rollback's, after InitRollback. Nothing is changed.
  std::expected<Plan, base::Error> MakePlan(const deploy::Values& values, const std::string& bundleFolder);
  std::expected<Plan, base::Error> MakeRollbackPlan();
};

struct Start {
  Installer& installer;
  std::mutex Lock;

  deploy::Values Values;  // the stored values, the operator's laid over them
  WaitOptions Wait;       // the wait for the services after compose
  WaitWatcher Watcher;
  void InitUpdate(const deploy::Values& values) { Values = StoredValues(installer, values); }
  // The redeploy of Values, with nothing to go back to, which Run carries out and MakePlan shows.
  // After an interrupted change, the tags it moved are pointed back at the images the values on
  // record ran first.
  Redeployment redeployment() const;
  Applied Run(std::ostream& out) { return CarryOut(installer, redeployment(), out); }
  // Once the stored values run again: an interrupted update or rollback is over, the checkpoint
  // back at the values on record. Returns the change that was interrupted, or "".
  std::expected<std::string, base::Error> ClearInterrupted();
  // What Run with the stored values would do.
  std::expected<Plan, base::Error> MakePlan();
};

struct Stop {
  Installer& installer;
  std::mutex Lock;

  std::expected<void, base::Error> StopServices();
  std::expected<Plan, base::Error> MakePlan();
};

inline std::unique_ptr<Update> NewUpdate(Installer& i) { return std::make_unique<Update>(i); }
inline std::unique_ptr<Start> NewStart(Installer& i) { return std::make_unique<Start>(i); }
inline std::unique_ptr<Stop> NewStop(Installer& i) { return std::make_unique<Stop>(i); }

}  // namespace vek::actions
