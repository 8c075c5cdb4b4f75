#pragma once
// A bundle's image layout checked whole against its manifest, read without following a link.

#include <expected>
#include <string>

#include "vek/actions/bundle_folder.hpp"
#include "vek/actions/bundle_manifest.hpp"

namespace vek::actions {

// "oci-layout" (a layout of version 1.0.0); index.json naming exactly the listed references, each
// with its manifest; every listed blob under blobs/sha256/ a regular file (no link, written by
// root alone) of its listed size whose bytes hash to its digest; each image manifest naming
// exactly the configuration and layers listed for it, and each index naming its manifest. The
// first difference is the error, naming the file and what differs.
std::expected<void, std::string> CheckBundleLayout(const BundleFolder& folder, const BundleManifest& manifest);

}  // namespace vek::actions
