#pragma once
// The progress lines and failure texts that the drivers of install, update, start and the
// Kerberos update show alike.

#include <functional>

#include "vek/actions/installer.hpp"
#include "vek/base/env.hpp"
#include "vek/cmd/command.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

inline constexpr const char* kStartFailed =
    "Instalation failed, can not start containers, please check the log for more information";
inline constexpr const char* kNoInstallation = "can not find current instalation, please install first ...";

// Prints the header of the image downloads and gives the puller's options: the registry login
// from the environment, the progress bar on the UI's output.
runtime::PullOptions startDownloads(terminal::UI& ui, const base::Env& env);
// Ends the progress bar's line and says that every image is there.
void imagesDownloaded(terminal::UI& ui);
// compose has started every service.
void componentsStarted(terminal::UI& ui);
// The header of the last steps, then `save`; its line once the cache is written, or the error
// that names the file.
Result saveCache(terminal::UI& ui, const std::function<std::expected<void, base::Error>()>& save);
// One error line per service that does not run (its state and exit code), and its last log
// lines, every secret the run knows masked, in the log.
void notRunning(terminal::UI& ui, actions::Installer& installer, const std::vector<runtime::ContainerState>& services);
// The closing lines of a run that did what it set out to do.
void completed(terminal::UI& ui);

}  // namespace vek::cmd
