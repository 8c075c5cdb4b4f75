#pragma once
// Making an offline bundle (`bundle create`), on a host that reaches the registry: the images a
// checkpoint needs pulled and saved from the engine into one archive (each layer once, however
// many images share it), in a folder with its manifest.

#include <expected>
#include <filesystem>
#include <ostream>

#include "vek/actions/bundle_manifest.hpp"
#include "vek/actions/bundle_trust.hpp"
#include "vek/actions/installer.hpp"
#include "vek/base/error.hpp"
#include "vek/base/fd.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::actions {

// How `bundle create` shows the saving of the images.
struct BundleProgress {
  std::ostream* Out = nullptr;  // where the bar is drawn
  bool Colored = false;
  bool Terminal = false;
};

// Pulls every image of `values` (laid over the defaults), with the browsers' images when
// `browsers`, as install does (the registry's login and the room checked first), and saves them
// into `target`, a new folder (or an empty one) made 0700 with files 0600. They are written into
// ".NAME.partial" beside it, which becomes the bundle once its manifest is written: a failure
// removes it, and one a killed run left is removed by the next. With `signingKey`, the manifest
// is signed (manifest.json.minisig).
std::expected<BundleManifest, base::Error> CreateBundle(Installer& installer, const deploy::Values& values,
                                                        const std::filesystem::path& target, bool browsers,
                                                        const runtime::PullOptions& pull,
                                                        const BundleProgress& progress,
                                                        const SigningKey* signingKey = nullptr);

}  // namespace vek::actions
