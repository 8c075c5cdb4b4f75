#pragma once
// A station's images from a site's mirror (install and update --mirror): the signed bundle
// manifest the mirror keeps for this checkpoint (bundle push put it there; or one given as a
// file), checked as a bundle's is, and the values that pin each image of the checkpoint to the
// mirror by its manifest's digest, so that a tag moved on the mirror changes nothing here.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "vek/actions/bundle_manifest.hpp"
#include "vek/actions/bundle_push.hpp"
#include "vek/actions/bundle_trust.hpp"
#include "vek/actions/installer.hpp"
#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::actions {

struct MirrorSource {
  Mirror Where;
  BundleManifest Manifest;
  BundleSigner Signer;
  // Laid over the operator's values: global.registry the mirror's path of the source registry,
  // each image's tag "TAG@DIGEST".
  deploy::Values Pins;
  std::vector<std::pair<std::string, std::string>> Rewrites;  // each reference, as the mirror's pinned one
};

// The mirror `to` (HOST[:PORT]/PREFIX) with its bundle manifest (from `manifestFile` and
// `manifestFile`.minisig when given, else from the mirror with VEK_MIRROR_USERNAME and
// VEK_MIRROR_PASSWORD), its signature against the keys this host trusts (as a bundle's), and the
// pins of every image the station's values (`operatorValues` over the defaults) name; an image
// an earlier run pinned whose tag this run's values (`given`) do not name takes the manifest's
// tag of that image. An image the manifest does not list, or one that cannot be pinned (the
// browsers' of webdriver agents), is the error, naming it.
std::expected<MirrorSource, base::Error> OpenMirror(Installer& installer, const std::string& to,
                                                    const std::string& manifestFile,
                                                    const deploy::Values& operatorValues, const deploy::Values& given);

// From now on the run's registry is the mirror, with its login: its probe, login check, room
// check and pulls.
void UseMirror(Installer& installer, const MirrorSource& source);
// Keeps the mirror `to` in the cache once a run took the station's images from it: later runs
// ask it (Installer::Init), with VEK_MIRROR_USERNAME and VEK_MIRROR_PASSWORD.
std::expected<void, base::Error> RecordMirror(Installer& installer, const std::string& to);

}  // namespace vek::actions
