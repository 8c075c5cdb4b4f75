// The drivers of `update`, `update kerberos`, `start` and `stop`.

#include <memory>

#include "vek/actions/image_room.hpp"
#include "vek/actions/kerberos.hpp"
#include "vek/actions/mirror_source.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/logger.hpp"
#include "vek/cmd/dry_run.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/mirror_options.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/progress.hpp"
#include "vek/cmd/root.hpp"
#include "vek/cmd/summary.hpp"
#include "vek/runtime/checks.hpp"

namespace vek::cmd {
namespace {

// Builds the update, rollback, start, stop and update kerberos commands and holds the functions
// that carry them out. The builders declare options and store callbacks; the work happens when a
// callback calls its run function, which reports through the UI and returns a Result. Option
// values sit in shared objects that the parser fills and the callbacks read later, while the
// installer and the UI are captured by reference and must outlive the returned Command. Update and
// rollback bring the images first, then start the services through applyValues, and save the cache
// only after that succeeds. A shared RunSummary carries the advice for a failed run to the Summary
// callback.
constexpr const char* kLongText = "Long describtion is in progress";

// Starts the values of `update` and verifies them; when they fail, the values before them run
// again and the error says so.
Result applyValues(actions::Update& update, terminal::UI& ui, const char* what, RunSummary& summary) {
  auto [out, err] = ui.OutputWriters();
  // Apply reports failure inside the returned Applied: Failed holds the cause, and RestoreFailed
  // is set as well when the earlier values could not be started again. The checks below depend on
  // that order: no failure, failure without recovery, failure with recovery.
  actions::Applied applied = update.Apply(out);
  if (!applied.Failed) return {};
  base::LogError("{}", applied.Failed->Text());
  // A failure need not name any service; the list is shown only when it has entries, and the error
  // text covers the rest.
  if (!applied.NotRunning.empty()) {
    ui.Output("Some services are not running properly.", terminal::WithErrorStyle());
    notRunning(ui, update.installer, applied.NotRunning);
  }
  // Replaces the kNextRunAgain that the caller set. A failed update would otherwise advise
  // "update" again, while here the earlier values must first be brought up, so the advice becomes
  // kNextRun with the command "start".
  if (applied.RestoreFailed) {
    summary.Next = kNextRun;
    summary.Command = "start";
    return std::unexpected(base::Error(fmt::format(
        "The {} failed ({}), and the checkpoint as it was before could not be started again either ({}). The saved "
        "values are unchanged: once the cause is mended, run start to bring them up",
        what, applied.Failed->Text(), applied.RestoreFailed->Text())));
  }
  // Reached only when the earlier values were started again. The summary is left as the caller set
  // it, so the advice remains to run the same command once more.
  ui.Output("The checkpoint as it was before the " + std::string(what) + " runs again", terminal::WithWarningStyle());
  return std::unexpected(
      base::Error(fmt::format("The {} was rolled back: {}. The saved values are unchanged; the log has the details",
                              what, applied.Failed->Text())));
}

// The returned callback holds its own reference to the summary, so the object survives the builder
// that made it. Its fields are read when the callback is called, which is how it sees what the run
// wrote into them meanwhile.
std::function<void(bool)> summarize(actions::Installer& installer, terminal::UI& ui,
                                    std::shared_ptr<RunSummary> summary) {
  return [&installer, &ui, summary](bool succeeded) { summary->Print(ui, installer, succeeded); };
}

// The wait of `input` for `update`, shown on the UI as it goes.
Result prepareWait(actions::Update& update, terminal::UI& ui, const WaitInput& input) {
  // On an error the update is left untouched. Otherwise Wait and Watcher are set from the same
  // resolved value, so what the operator sees matches the limits in force.
  auto wait = resolveWait(input, update.installer.ProcessEnv);
  if (!wait) return std::unexpected(wait.error());
  update.Wait = *wait;
  update.Watcher = waitingForServices(ui, *wait);
  return {};
}

// The operator's values, pinned to the mirror with --mirror; the station's images are those of
// its saved values with the operator's over them.
std::expected<deploy::Values, base::Error> updateValues(actions::Installer& installer, const deploy::Options& opts,
                                                        const MirrorInput& mirror, actions::Plan* plan) {
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  if (mirror.To.empty()) return values;
  deploy::Values station = *values;
  // Saved values count only when they exist and are an object. Without them, or when the merge
  // fails, the station's values stay those of the operator alone and the command goes on.
  if (auto saved = installer.Cache->Get().Values; saved && saved->is_object())
    if (auto both = deploy::CoalesceValues(*saved, *values)) station = std::move(*both);
  // Both sets are passed on: the station's to know the images, the operator's as the values to
  // pin. The plan pointer is null in a real run; the dry run of update passes one to collect the
  // steps.
  return applyMirror(installer, mirror, station, *values, plan);
}

Result runUpdate(actions::Installer& installer, terminal::UI& ui, const deploy::Options& opts, const WaitInput& wait,
                 const PullInput& pulls, const std::string& bundleFolder, const MirrorInput& mirror,
                 RunSummary& summary) {
  // Everything that depends only on options and values is resolved before the advice is set, so a
  // bad option returns with Next still empty and the summary offers no next step.
  auto update = actions::NewUpdate(installer);
  if (auto ready = prepareWait(*update, ui, wait); !ready) return ready;
  auto workers = resolvePull(pulls);
  if (!workers) return std::unexpected(workers.error());
  auto values = updateValues(installer, opts, mirror, nullptr);
  if (!values) {
    base::LogError("{}", values.error().Text());
    return std::unexpected(values.error());
  }
  summary.Next = kNextRunAgain;
  // The checkpoint runs on while the images come: from the bundle (checked whole, holding every
  // one of them, before anything is loaded), or pulled.
  if (auto prepared = update->Prepare(*values, bundleFolder); !prepared) return prepared;
  // Offline is tested only after Prepare, which was given the bundle folder. Whichever branch
  // runs, it must finish before applyValues: a failed load or download returns here, before the
  // new values are started.
  if (update->Offline) {
    if (auto brought = update->BringBundle(*update->Offline); !brought) return brought;
    bundleLoaded(ui, *update->Offline);
  } else {
    runtime::PullOptions pull = startDownloads(ui, installer.ProcessEnv, *workers);
    if (auto pulled = update->DownloadImages(pull); !pulled) return pulled;
    imagesDownloaded(ui);
  }
  ui.Output("Applying changes", terminal::WithHeaderStyle());
  ui.Output("");
  // The advice may change inside this call: when the earlier values cannot be restored either, it
  // points to start instead of update.
  if (auto applied = applyValues(*update, ui, "update", summary); !applied) return applied;
  componentsStarted(ui);
  // Saving comes after the services were verified, so a failed apply leaves the earlier values on
  // record. An error in saving still fails the command, although the services already run with the
  // new values.
  if (auto saved = saveCache(ui, [&] { return update->SaveCache(); }); !saved) return saved;
  // By now the services run and the values are saved, so failing to record the mirror is only
  // logged as a warning and the command still succeeds.
  if (!mirror.To.empty())
    if (auto kept = actions::RecordMirror(installer, mirror.To); !kept)
      base::LogWarning("The mirror cannot be kept in the cache: {}", kept.error().Text());
  completed(ui);
  return {};
}

Result runRollback(actions::Installer& installer, terminal::UI& ui, const WaitInput& wait, const PullInput& pulls,
                   RunSummary& summary) {
  auto update = actions::NewUpdate(installer);
  if (auto ready = prepareWait(*update, ui, wait); !ready) return ready;
  auto workers = resolvePull(pulls);
  if (!workers) return std::unexpected(workers.error());
  // Takes the place of the operator's values in runUpdate: rollback accepts none and selects its
  // values here. It must come before UndoesInterrupted is read below.
  if (auto ready = update->InitRollback(); !ready) return ready;
  // Undoing an interrupted update is recorded as that update, so that a second interruption
  // still reads as one and is undone the same way.
  update->What = update->UndoesInterrupted ? "update" : "rollback";
  summary.Next = kNextRunAgain;
  runtime::PullOptions pull = startDownloads(ui, installer.ProcessEnv, *workers);
  if (auto pulled = update->DownloadImages(pull); !pulled) return pulled;
  imagesDownloaded(ui);
  ui.Output(update->UndoesInterrupted ? "Returning to the values in force before the interrupted update"
                                      : "Returning to the values before the last update",
            terminal::WithHeaderStyle());
  ui.Output("");
  // The word passed here only shapes the messages. They say "rollback" even when What was set to
  // "update" for an interrupted one.
  if (auto applied = applyValues(*update, ui, "rollback", summary); !applied) return applied;
  componentsStarted(ui);
  if (auto saved = saveCache(ui, [&] { return update->SaveRollback(); }); !saved) return saved;
  // Left out after an interrupted update, where the values being left never became the current
  // ones.
  if (!update->UndoesInterrupted)
    ui.Output("The values the rollback left are not kept: to return to them, run update with them again",
              terminal::WithWarningStyle());
  completed(ui);
  return {};
}

Result runUpdateKerberos(actions::UpdateKerberos& action, terminal::UI& ui, const deploy::Options& opts,
                         const WaitInput& waitInput) {
  // Checked before the options are resolved, so without an installation the operator reads
  // kNoInstallation rather than an option error.
  if (!runtime::CheckCurrentInstalation(*action.installer.Configuration))
    return std::unexpected(base::Error(kNoInstallation));
  auto wait = resolveWait(waitInput, action.installer.ProcessEnv);
  if (!wait) return std::unexpected(wait.error());
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  // Values, Wait and Watcher must all be set before Run, which receives nothing but the output
  // writer.
  action.InitUpdate(*values);
  action.Wait = *wait;
  action.Watcher = waitingForServices(ui, *wait);
  auto [out, err] = ui.OutputWriters();
  // The services made anew with the new mounts must run and stay up, as after every redeploy.
  if (actions::Applied applied = action.Run(out); applied.Failed)
    return notRedeployed(ui, action.installer, applied,
                         "The Kerberos files are in place; once the cause is mended, run update kerberos again",
                         base::Error("Kerberos update failed, please check the log for more information"));
  ui.Output("Update was sucessfull and service was restarted", terminal::WithSuccessStyle());
  return {};
}

Result runStart(actions::Installer& installer, terminal::UI& ui, const deploy::Options& opts,
                const WaitInput& waitInput, RunSummary& summary) {
  auto wait = resolveWait(waitInput, installer.ProcessEnv);
  if (!wait) return std::unexpected(wait.error());
  auto values = mergeOperatorValues(opts);
  if (!values) return std::unexpected(values.error());
  // Set only after the options and values were accepted; from here a failed run advises start
  // again.
  summary.Next = kNextRunAgain;
  ui.Output("Starting application components ...", terminal::WithHeaderStyle());
  ui.Output("");
  auto start = actions::NewStart(installer);
  start->InitUpdate(*values);
  start->Wait = *wait;
  start->Watcher = waitingForServices(ui, *wait);
  auto [out, err] = ui.OutputWriters();
  if (actions::Applied applied = start->Run(out); applied.Failed)
    return notRedeployed(ui, installer, applied, "Once the cause is mended, run start again");
  // Called only after Run succeeded, so a failed start keeps the record of the interruption. The
  // result is empty when nothing was interrupted; a text such as "update" yields "The interrupted
  // update is over".
  auto interrupted = start->ClearInterrupted();
  // The services are already up at this point, yet the command fails, because the record would
  // still speak of an interruption.
  if (!interrupted)
    return std::unexpected(base::Error::Wrap("the services run, but the cache cannot say so", interrupted.error()));
  if (!interrupted->empty())
    ui.Output("The interrupted " + *interrupted + " is over: the values on record run again",
              terminal::WithInfoStyle());
  ui.Output("Services are started", terminal::WithSuccessStyle());
  return {};
}

Result runStop(actions::Installer& installer, terminal::UI& ui) {
  ui.Output("Stopping application components ...", terminal::WithHeaderStyle());
  ui.Output("");
  // Stop needs no values, wait or advice, so it has no RunSummary; an error is returned as it came
  // and the closing message is skipped.
  if (auto stopped = actions::NewStop(installer)->StopServices(); !stopped) return stopped;
  ui.Output("All services are exited", terminal::WithSuccessStyle());
  return {};
}

}  // namespace

Command newUpdateCmd(actions::Installer& installer, terminal::UI& ui) {
  // The option declarations bind to this object and the callbacks hold copies of the pointer, so
  // the parsed values stay alive after the function returns. The other option objects in these
  // builders follow the same rule.
  auto opts = std::make_shared<deploy::Options>();
  Command cmd{"update", "update VEK checkpoint or upgrade agent to certain version", kLongText};
  cmd.Manual =
      "Renders the deployment again from the values saved by the installation with the given values laid over them, "
      "pulls the images while the checkpoint runs on and starts the services with docker compose. The new values are "
      "saved once every service runs; when compose fails or a service does not run, the checkpoint is started again "
      "as it was before and the command fails.";
  addValueOptionsFlags(cmd, *opts);
  auto wait = std::make_shared<WaitInput>();
  addWaitOptionsFlags(cmd, *wait);
  auto pulls = std::make_shared<PullInput>();
  addPullOptionsFlags(cmd, *pulls);
  auto bundle = std::make_shared<std::string>();
  // The key files and the older-bundle switch are bound straight to fields of the installer, so
  // they reach the run without being captured by the callback.
  addBundleOptionFlag(cmd, *bundle, installer.TrustedKeyFiles, installer.AllowOlderBundle);
  auto mirror = std::make_shared<MirrorInput>();
  addMirrorOptionFlags(cmd, *mirror, *bundle);
  // Next starts empty, meaning no advice, while Command already names this command; runUpdate then
  // only has to set Next.
  auto summary = std::make_shared<RunSummary>(RunSummary{"", "update"});
  cmd.Run = [&installer, &ui, opts, wait, pulls, bundle, mirror, summary](const std::vector<std::string>&) {
    return runUpdate(installer, ui, *opts, *wait, *pulls, *bundle, *mirror, *summary);
  };
  cmd.Summary = summarize(installer, ui, summary);
  // Uses the same updateValues as the real run, but with a plan to fill, so the preview rests on
  // the same values. The wait and pull options are not captured and play no part in it.
  AddDryRun(cmd, installer, ui, [&installer, opts, bundle, mirror]() -> std::expected<actions::Plan, base::Error> {
    actions::Plan pins;
    auto values = updateValues(installer, *opts, *mirror, &pins);
    if (!values) return std::unexpected(values.error());
    auto plan = actions::NewUpdate(installer)->MakePlan(*values, *bundle);
    // The mirror's steps go in front, keeping their order: pins of p1 and p2 before a plan of a
    // and b give p1, p2, a, b.
    if (plan) plan->Steps.insert(plan->Steps.begin(), pins.Steps.begin(), pins.Steps.end());
    return plan;
  });
  cmd.Commands.push_back(newUpdateKerberosCmd(installer, ui));
  return cmd;
}

Command newRollbackCmd(actions::Installer& installer, terminal::UI& ui) {
  Command cmd{"rollback", "return VEK checkpoint to the values before the last update",
              "Starts the checkpoint again with the values the last successful update replaced, verifies that "
              "its services run and keeps those as the current values; the values it leaves are not kept. After "
              "an interrupted update it returns to the values in force before it."};
  // A raw string keeps its line breaks and leading spaces, so the lines below start at the first
  // column; indenting them would indent the shown example.
  cmd.Example = R"(# Back to the values before the last update
vek-installer rollback

# What it would change, and nothing changed
vek-installer rollback --dry-run

# Waiting longer for slow services to settle
vek-installer rollback --settle 30s --wait-timeout 5m)";
  cmd.Manual =
      "Starts the checkpoint again with the values that the last successful update replaced (the last three are "
      "kept), verifies that its services run and saves them as the current values; the values it leaves are not kept. "
      "After an interrupted update it returns to the values in force before that update, and the history stays. When "
      "they do not run, the values before the rollback are started again and the command fails.";
  auto wait = std::make_shared<WaitInput>();
  addWaitOptionsFlags(cmd, *wait);
  auto pulls = std::make_shared<PullInput>();
  addPullOptionsFlags(cmd, *pulls);
  auto summary = std::make_shared<RunSummary>(RunSummary{"", "rollback"});
  cmd.Run = [&installer, &ui, wait, pulls, summary](const std::vector<std::string>&) {
    return runRollback(installer, ui, *wait, *pulls, *summary);
  };
  cmd.Summary = summarize(installer, ui, summary);
  AddDryRun(cmd, installer, ui, [&installer] { return actions::NewUpdate(installer)->MakeRollbackPlan(); });
  return cmd;
}

Command newStartCmd(actions::Installer& installer, terminal::UI& ui) {
  // No option fills it: start merges to an empty set of values.
  auto opts = std::make_shared<deploy::Options>();
  Command cmd{"start", "start VEK checkpoint", kLongText};
  cmd.Manual =
      "Renders the deployment from the saved values and starts the services with docker compose, "
      "without pulling images. After an interrupted update or rollback, this returns the checkpoint to the values on "
      "record and ends the interruption.";
  auto wait = std::make_shared<WaitInput>();
  addWaitOptionsFlags(cmd, *wait);
  auto summary = std::make_shared<RunSummary>(RunSummary{"", "start"});
  cmd.Run = [&installer, &ui, opts, wait, summary](const std::vector<std::string>&) {
    return runStart(installer, ui, *opts, *wait, *summary);
  };
  cmd.Summary = summarize(installer, ui, summary);
  AddDryRun(cmd, installer, ui, [&installer] { return actions::NewStart(installer)->MakePlan(); });
  return cmd;
}

Command newStopCmd(actions::Installer& installer, terminal::UI& ui) {
  Command cmd{"stop", "stop VEK checkpoint", kLongText};
  cmd.Manual = "Stops and removes the checkpoint's containers; volumes, images and saved values stay.";
  cmd.Run = [&installer, &ui](const std::vector<std::string>&) { return runStop(installer, ui); };
  AddDryRun(cmd, installer, ui, [&installer] { return actions::NewStop(installer)->MakePlan(); });
  return cmd;
}

Command newUpdateKerberosCmd(actions::Installer& installer, terminal::UI& ui) {
  // Created while the command is built, not when it runs, because the --file option below needs
  // the address of its File field. The run and the dry run share this one object, and their copies
  // of the pointer keep that address valid.
  auto action = std::shared_ptr<actions::UpdateKerberos>(actions::NewUpdateKerberos(installer));
  auto opts = std::make_shared<deploy::Options>();  // no option fills it
  Command cmd{"kerberos", "update kerberos file", "update kerberos file for webdriver agent"};
  cmd.Manual =
      "Gives the browser (webdriver) agent the Kerberos configuration file named by --file, restarts the agents "
      "that use it and waits until the services run and stay up (--settle, --wait-timeout).";
  cmd.Options.push_back(
      {"file", "f", OptionKind::Text, &action->File, "specify path to krb5 conf file", false, "", ValueHint::Files});
  // The global options are parsed before the tree is built.
  if (!settings().IsPublic()) cmd.Required = {"file"};
  auto wait = std::make_shared<WaitInput>();
  addWaitOptionsFlags(cmd, *wait);
  cmd.Run = [action, &ui, opts, wait](const std::vector<std::string>&) {
    return runUpdateKerberos(*action, ui, *opts, *wait);
  };
  // Repeats the installation check of runUpdateKerberos, so that a dry run without an installation
  // ends with the same error as the real run.
  AddDryRun(cmd, installer, ui, [action, &installer]() -> std::expected<actions::Plan, base::Error> {
    if (!runtime::CheckCurrentInstalation(*installer.Configuration))
      return std::unexpected(base::Error(kNoInstallation));
    return action->MakePlan();
  });
  return cmd;
}

}  // namespace vek::cmd
