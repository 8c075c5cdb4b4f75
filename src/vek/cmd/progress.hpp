#pragma once
// The progress lines and failure texts that the drivers of install, update, start and the
// Kerberos update show alike.

#include "vek/base/env.hpp"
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
// The header of the last steps and the line of the saved cache.
void cacheSaved(terminal::UI& ui);
// The closing lines of a run that did what it set out to do.
void completed(terminal::UI& ui);

}  // namespace vek::cmd
