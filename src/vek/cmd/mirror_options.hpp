#pragma once
// --mirror HOST[:PORT]/PREFIX and --mirror-manifest FILE (install and update): the images from a
// site's mirror, each pinned by its digest as the mirror's signed bundle manifest lists it.

#include <expected>
#include <string>

#include "vek/actions/installer.hpp"
#include "vek/actions/plan.hpp"
#include "vek/base/error.hpp"
#include "vek/cmd/command.hpp"
#include "vek/deploy/values.hpp"

namespace vek::cmd {

struct MirrorInput {
  std::string To;
  std::string ManifestFile;
};

// Declares --mirror and --mirror-manifest; both are refused as the command line is read beside
// --bundle (`bundleFolder`, declared before), another source of the images.
void addMirrorOptionFlags(Command& cmd, MirrorInput& input, const std::string& bundleFolder);

// With --mirror, the operator's `values` with the mirror's pins laid over them (the station's
// images as `station` names them, `values` over it), and the run's registry the mirror's; the
// plan, when given, gets a line for each image so pinned. Without it, `values` as they are.
std::expected<deploy::Values, base::Error> applyMirror(actions::Installer& installer, const MirrorInput& input,
                                                       const deploy::Values& station, const deploy::Values& values,
                                                       actions::Plan* plan = nullptr);

}  // namespace vek::cmd
