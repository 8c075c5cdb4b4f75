#pragma once
// Making an offline bundle (`bundle create`), on a host that reaches the registry (no engine
// needed): the images a checkpoint needs fetched as the registry holds them into an OCI image
// layout (each blob once, however many images share it), in a folder with its manifest.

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

// Fetches every image of `values` (laid over the defaults), with the browsers' images when
// `browsers` (the registry's login checked first, then every manifest, then the folder's room),
// into `target`, a new folder (or an empty one) made 0700 with files 0600: its image layout
// ("oci-layout", "index.json", "blobs/sha256/") and manifest.json. They are written into
// ".NAME.partial" beside it, which becomes the bundle once its manifest is written: one a killed
// or failed run left is gone on with by the next, its whole blobs kept. With `signingKey`, the
// manifest is signed (manifest.json.minisig). `pull` gives the login, the blobs fetched at a time
// and the retries. With `since`, a bundle this host takes (checked as install checks it), the
// bundle is an update bundle: it leaves out the layers that one holds, and names it as its base.
std::expected<BundleManifest, base::Error> CreateBundle(Installer& installer, const deploy::Values& values,
                                                        const std::filesystem::path& target, bool browsers,
                                                        const runtime::PullOptions& pull,
                                                        const BundleProgress& progress,
                                                        const SigningKey* signingKey = nullptr,
                                                        const std::filesystem::path& since = {});

}  // namespace vek::actions
