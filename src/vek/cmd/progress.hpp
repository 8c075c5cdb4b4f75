#pragma once
// The progress lines and failure texts that the drivers of install, update, start and the
// Kerberos update show alike.

#include <functional>

#include "vek/actions/installer.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/actions/redeploy.hpp"
#include "vek/actions/service_wait.hpp"
#include "vek/base/env.hpp"
#include "vek/cmd/command.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

inline constexpr const char* kNoInstallation = "can not find current instalation, please install first ...";

// Prints the header of the image downloads and gives the puller's options: the registry login
// from the environment, the progress bar on the UI's output, `workers` pulls at a time.
runtime::PullOptions startDownloads(terminal::UI& ui, const base::Env& env, int workers);
// Ends the progress bar's line and says that every image is there.
void imagesDownloaded(terminal::UI& ui);
// The images of a bundle are checked and loaded.
void bundleLoaded(terminal::UI& ui, const actions::OfflineBundle& bundle);
// Who signed a bundle (a trusted key), or what to know when no trusted key vouches for it.
void bundleSigner(terminal::UI& ui, const actions::BundleSigner& signer);
// compose has started every service.
void componentsStarted(terminal::UI& ui);
// The header of the last steps, then `save`; its line once the cache is written, or the error
// that names the file.
Result saveCache(terminal::UI& ui, const std::function<std::expected<void, base::Error>()>& save);
// One error line per service that did not start (its state, exit code, restarts and what is
// wrong), its last few log lines under it and more of them in the log, every secret the run
// knows masked.
void notRunning(terminal::UI& ui, actions::Installer& installer, const std::vector<actions::NotReady>& services);
// The reason of a judgement in the operator's language.
std::string reason(terminal::UI& ui, const actions::Judgement& judged);
// What shows the wait for the services: its header at the first look, then on a terminal a
// table of every service redrawn at each look, elsewhere one line for each service whose
// state, health or restarts changed.
actions::WaitWatcher waitingForServices(terminal::UI& ui, const actions::WaitOptions& wait);
// A redeploy with nothing to go back to (start, `update kerberos`, proxy) that failed: the
// services that did not start named with their last lines, and an error that ends with `next`;
// when it failed before the wait, `otherwise` (the step's own error when null).
Result notRedeployed(terminal::UI& ui, actions::Installer& installer, const actions::Applied& applied,
                     const std::string& next, const std::optional<base::Error>& otherwise = std::nullopt);
// The closing lines of a run that did what it set out to do.
void completed(terminal::UI& ui);

}  // namespace vek::cmd
