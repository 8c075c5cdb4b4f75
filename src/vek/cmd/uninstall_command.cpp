// The driver of `uninstall`.

#include <memory>

#include "vek/actions/uninstall.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/cmd/dry_run.hpp"
#include "vek/cmd/prepare.hpp"
#include "vek/cmd/root.hpp"
#include "vek/cmd/token_input.hpp"

namespace vek::cmd {
namespace {

// Stops the services, removes what the options ask for and reports. A failed stop does not end the
// run, and what went wrong in the removal is shown in full before it is turned into the command's
// error.
Result runUninstall(actions::Uninstall& uninstall, terminal::UI& ui) {
  ui.Output("Stopping application components ...", terminal::WithHeaderStyle());
  ui.Output("");
  if (auto stopped = uninstall.StopServices(); !stopped) {
    base::LogError("{}", stopped.error().Text());
    // Removal below stops them by force; what stays is named there.
    ui.Output(fmt::format("Not every service could be stopped: {}", stopped.error().Text()),
              terminal::WithWarningStyle());
  } else {
    ui.Output("All services are exited", terminal::WithSuccessStyle());
  }
  ui.Output("Uninstalling VEK services ...", terminal::WithHeaderStyle());
  if (uninstall.RemoveAll)
    ui.Output(
        "You selected full uninstallation of VEK components and erase all data, please note that this action may take "
        "several minutes. Do not end the installation and wait for all actions completed ...");
  ui.Output("");
  auto [out, err] = ui.OutputWriters();
  // The outcome is read below from Notices, Left and NoticeFailed, so the lines that look at them
  // have to stay after this call.
  uninstall.Run(out);
  // The installer reaches the manager's engine only.
  if (uninstall.RemoveAll && uninstall.installer.Engine == runtime::EngineKind::Swarm) ui.Output("swarmImagesStay");
  for (const auto& notice : uninstall.Notices) ui.Output(notice, terminal::WithInfoStyle());
  for (const auto& left : uninstall.Left) ui.Output("Not removed: " + left, terminal::WithErrorStyle());
  if (uninstall.NoticeFailed)
    ui.Output(fmt::format("The service was not told of the uninstallation ({}); the station may still be registered",
                          uninstall.NoticeFailed->Text()),
              terminal::WithWarningStyle());
  // Things left on the host outrank a service that was not told: when both happened, this is the
  // error returned, and the untold service shows only in the warning above.
  if (!uninstall.Left.empty())
    return std::unexpected(
        base::Error("Error occurred during uninstall process. Please check the log for more information. What is "
                    "named above is still on the host; run uninstall again once the cause is mended"));
  // Reached only with Left empty. The run still counts as failed, because the operator has one
  // more step to take.
  if (uninstall.NoticeFailed)
    return std::unexpected(base::Error(fmt::format(
        "The checkpoint was removed from the host, but the station may still be registered. The installer's cache "
        "{} stays with the station's token: run uninstall again once the service can be reached, or uninstall "
        "--no-notice to remove the cache and leave the station to the service's portal",
        uninstall.installer.Configuration->General->CacheFolder)));
  ui.Output("All VEK services were removed from host system", terminal::WithSuccessStyle());
  return {};
}

}  // namespace

Command newUninstallCmd(actions::Installer& installer, terminal::UI& ui) {
  // Made while the tree is built, not when the command runs, because the options below write
  // through pointers into this object. The copies of the shared_ptr held by Run and the dry run
  // keep it alive for them.
  auto uninstall = std::shared_ptr<actions::Uninstall>(actions::NewUninstall(installer));
  Command cmd{"uninstall", "uninstall VEK checkpoint", "Long describtion is in progress"};
  cmd.Manual =
      "Stops and removes the checkpoint's containers (on a swarm, its stack's services), the Docker proxy drop-in and "
      "the installer's cache and "
      "configuration folders. With --prune also the volumes, the application folder, the images and the network (on a "
      "swarm, the "
      "images of the manager the installer runs on; the other nodes keep theirs). "
      "The service is told that the station is gone, with the token given by --token or else the station token that "
      "the installation recorded, before the cache goes; when the service does not take the notice, the cache stays "
      "with that token so that uninstall run again can tell it. --no-notice leaves the service untold when no token "
      "is given. An application folder that is a mount point is emptied and kept.";
  cmd.Options.push_back({"token", "t", OptionKind::Text, &installer.Token, kTokenHelp});
  // Works on the same installer.Token that --token fills. It has to wait for a callback, since the
  // option has no value yet while the tree is being built; an error from it is passed on as the
  // callback's result.
  cmd.PreRun = [&installer, &ui] { return ResolveToken(installer.Token, ui, installer.ProcessEnv); };
  cmd.Options.push_back(
      {"prune", "", OptionKind::Bool, &uninstall->RemoveAll, "uninstall all components and erase all data"});
  cmd.Options.push_back({"no-notice", "", OptionKind::Bool, &uninstall->NoNotice,
                         "do not tell the service with the recorded station token (only --token's is used)"});
  cmd.Run = [uninstall, &ui](const std::vector<std::string>&) { return runUninstall(*uninstall, ui); };
  // The plan is made from the same object as the real run, so it sees the same --prune and
  // --no-notice.
  AddDryRun(cmd, installer, ui, [uninstall] { return uninstall->MakePlan(); });
  return cmd;
}

}  // namespace vek::cmd
