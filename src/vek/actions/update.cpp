/*
 * Moves an existing installation from one set of values to another, starts it again or takes it
 * down. Prepare (update) or InitRollback (rollback) fills Values and Previous, and Apply hands
 * them to CarryOut. The cache record is the shared state: Changing and Retagged mark a change
 * under way, History and HistoryImages hold what a rollback returns to. SaveCache or SaveRollback
 * comes after a successful Apply, which replaces Values with the deployed ones they store.
 */
#include "vek/actions/update.hpp"

#include <fmt/format.h>

#include <ctime>

#include "vek/actions/image_room.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/actions/proxy_change.hpp"
#include "vek/actions/redeploy.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/base/logger.hpp"
#include "vek/deploy/merge.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/inventory.hpp"

namespace vek::actions {

std::expected<void, base::Error> Update::DownloadImages(const runtime::PullOptions& options) {
  auto images = CheckpointImages(installer, Values);
  if (auto room = CheckRoomForImages(installer, images, false); !room) return room;
  return runtime::PullImagesLocally(images, installer.Client->GetClient(), options);
}

std::expected<void, base::Error> Update::InitRollback() {
  state::Cache record = installer.Cache->Get();
  // An update that never finished saved nothing: the stored values are those in force before
  // it, and the history is as it was.
  if (record.Changing == "update" && record.Values && !record.Values->is_null()) {
    UndoesInterrupted = true;
    Previous = *record.Values;
    Values = *record.Values;
    PointBack = record.Retagged;
  } else if (record.History.empty()) {
    return std::unexpected(base::Error(
        "There are no earlier values to go back to: rollback returns to the values that a successful update "
        "replaced, and no update has replaced any yet"));
  } else {
    // With history [A, B] and C on record, Values becomes A and Previous C. An interrupted
    // rollback comes here too: its mark is not "update", and A is still in front because only
    // SaveRollback drops it.
    Previous = record.Values ? *record.Values : installer.Application->Values;
    Values = *record.History.front();
    if (!record.HistoryImages.empty()) PointBack = record.HistoryImages.front();
  }
  // Refused before anything changes: the values gone back to would run the images their tags
  // name now, which are not the ones they ran.
  auto gone = TagsWithoutImage(installer, PointBack);
  if (!gone) return std::unexpected(gone.error());
  if (!gone->empty()) {
    // One missing image is enough to refuse, so just the first is named. Of an ID like "sha256:"
    // plus hex digits, 19 characters keep the 7 of the prefix and 12 digits.
    const auto& [reference, id] = *gone->begin();
    return std::unexpected(base::Error(fmt::format(
        "The image {} that {} named before the last update is no longer on the engine (removed by a prune?), so "
        "the checkpoint cannot go back to what it ran: bring it back (load it, or pull it by its ID) and run "
        "rollback again, or update with the values and images wanted now",
        id.substr(0, 19), reference)));
  }
  return {};
}

std::expected<void, base::Error> Update::Prepare(const deploy::Values& values, const std::string& bundleFolder) {
  InitUpdate(values);
  // A bundle from an earlier Prepare must not outlive a call without one, or a failed Open.
  Offline.reset();
  if (bundleFolder.empty()) return {};
  auto bundle = OfflineBundle::Open(installer, bundleFolder, CheckpointImages(installer, Values));
  if (!bundle) return std::unexpected(bundle.error());
  Offline = std::make_shared<const OfflineBundle>(std::move(*bundle));
  return {};
}

std::expected<void, base::Error> Update::BringBundle(const OfflineBundle& bundle) {
  auto moves = bundle.TagsItMoves(installer);
  if (!moves) return std::unexpected(moves.error());
  state::Cache before = installer.Cache->Get();
  if (auto kept = RecordTagsBefore(installer, *moves, What); !kept) return kept;
  auto brought = bundle.Bring(installer, false);
  if (brought || moves->empty()) return brought;
  // The load put back what it moved: nothing is under way.
  state::Cache record = installer.Cache->Get();
  // Just these two fields go back, on a freshly read record, so whatever else was stored during
  // the load stays. If this write fails too, the caller still gets the load's error.
  record.Changing = before.Changing;
  record.Retagged = before.Retagged;
  if (auto restored = installer.Cache->Update(record); !restored)
    base::LogWarning("The cache still says an update is under way: {}", restored.error().Text());
  return brought;
}

Applied Update::Apply(std::ostream& out) {
  Applied applied = CarryOut(installer, redeployment(), out);
  if (!applied.Failed) Values = applied.Deployed;
  return applied;
}

std::expected<void, base::Error> Update::SaveCache() {
  state::Cache record = installer.Cache->Get();
  record.Changing.clear();
  record.ImagesFrom = installer.NoRegistry ? "bundle" : "";
  record.Deployed = static_cast<std::int64_t>(std::time(nullptr));
  record.PushValues(std::make_shared<deploy::Values>(Values), std::move(record.Retagged));
  // Cleared explicitly, since a moved-from object has no guaranteed content and leftover tags
  // would be written with the record.
  record.Retagged.clear();
  return installer.Cache->Update(record);
}

std::expected<void, base::Error> Update::SaveRollback() {
  state::Cache record = installer.Cache->Get();
  record.Changing.clear();
  record.Retagged.clear();
  record.SetValues(std::make_shared<deploy::Values>(Values));
  // History and HistoryImages lose their fronts together, so that the next rollback finds matching
  // entries: [A, B] becomes [B]. An interrupted update had pushed nothing, so dropping A after
  // undoing one would lose values still wanted.
  if (!UndoesInterrupted && !record.History.empty()) {
    record.History.erase(record.History.begin());
    if (!record.HistoryImages.empty()) record.HistoryImages.erase(record.HistoryImages.begin());
  }
  return installer.Cache->Update(record);
}

// Belongs after a successful Run: redeployment() reads Retagged from the record, and clearing it
// earlier would leave the moved tags where they are.
std::expected<std::string, base::Error> Start::ClearInterrupted() {
  state::Cache record = installer.Cache->Get();
  if (!record.Interrupted()) return std::string();
  std::string interrupted = record.Changing;
  record.Changing.clear();
  record.Retagged.clear();
  if (auto saved = installer.Cache->Update(record); !saved) return std::unexpected(saved.error());
  base::LogInfo("The interrupted {} is over: the checkpoint runs the values on record again", interrupted);
  return interrupted;
}

Redeployment Start::redeployment() const {
  state::Cache record = installer.Cache->Get();
  Redeployment redeployment{Values, {}, Wait, Watcher};
  if (record.Interrupted()) redeployment.PointBack = record.Retagged;
  redeployment.Engine = PendingEngineSettings(installer);
  return redeployment;
}

std::expected<void, base::Error> Stop::StopServices() {
  auto stopped = installer.Client->StopAll(std::nullopt);
  // Deletion is tried even when stopping failed. If both fail, the caller gets the error from
  // stopping.
  auto deleted = installer.Client->DeleteAll(std::nullopt);
  if (!stopped) return stopped;
  return deleted;
}

}  // namespace vek::actions
