#pragma once
// The offline bundle, checked and brought in. On a host that does not reach the registry,
// install and update take a bundle's folder (bundle_create.hpp makes one) instead of the
// registry: the whole bundle is checked against its manifest (bundle_manifest.hpp) before
// anything else, then the blobs the engine lacks are loaded into it (each checked again as it is
// sent), and each image's ID is checked there. A bundle
// that differs from its manifest in anything is refused, and nothing of it is loaded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek/actions/bundle_manifest.hpp"
#include "vek/actions/bundle_trust.hpp"
#include "vek/actions/image_tags.hpp"
#include "vek/actions/installer.hpp"
#include "vek/actions/plan.hpp"
#include "vek/base/error.hpp"
#include "vek/base/fd.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/layout_load.hpp"
#include "vek/runtime/oci_layout.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::actions {

// A bundle's manifest text, parsed strictly (bundle_manifest.hpp), made by this installer for this
// checkpoint; the error says what differs.
std::expected<BundleManifest, std::string> ReadBundleManifest(const std::string& text);
// Who signed a bundle manifest's text, as the keys this host trusts tell (a bundle's, or the one
// a site's mirror keeps); the error says why it is not taken.
std::expected<BundleSigner, std::string> CheckManifestSigner(Installer& installer, const std::string& manifest,
                                                             const std::optional<std::string>& signature);

// A bundle checked whole against its manifest.
class OfflineBundle {
 public:
  // The folder (no link), the manifest's signature against the keys this host trusts (first:
  // with any trusted key, nothing else is read of a bundle they do not vouch for), its manifest,
  // its image layout (bundle_layout.hpp: every blob of its size and digest, index.json naming
  // exactly the listed references, each image manifest the listed configuration and layers) and the
  // versions (this installer's, this checkpoint's); and the engine it is for, which it must
  // serve alone (a swarm with other nodes would pull the images from the registry). The first
  // difference is the error, naming the file and what differs.
  static std::expected<OfflineBundle, base::Error> Verify(Installer& installer, const std::filesystem::path& dir);
  // Everything Verify checks but the engine (`bundle verify`: no engine, no registry).
  static std::expected<OfflineBundle, base::Error> Check(Installer& installer, const std::filesystem::path& dir);
  // The step install and update (and their plans) begin with: Verify, then Holds(images), then,
  // for an update bundle, that the engine has every layer it leaves out of the images it loads.
  static std::expected<OfflineBundle, base::Error> Open(Installer& installer, const std::filesystem::path& dir,
                                                        const std::vector<std::string>& images);

  const BundleManifest& Manifest() const { return manifest_; }
  // manifest.json and manifest.json.minisig as they were checked.
  const std::string& ManifestText() const { return manifestText_; }
  const std::optional<std::string>& SignatureText() const { return signature_; }
  const std::filesystem::path& Folder() const { return dir_; }
  // Its image layout, checked whole (its blobs are read again, and checked, where they are sent).
  const runtime::OCILayout& Layout() const { return *layout_; }
  // Who signed its manifest, as the trusted keys tell (checked before anything else of it).
  const BundleSigner& Signer() const { return signer_; }
  // An error naming the first of `images` the bundle does not hold.
  std::expected<void, base::Error> Holds(const std::vector<std::string>& images) const;
  // The room a load takes (the layers of the images of ToLoad that the engine lacks, unpacked as
  // a pull's are, with the engine's own headroom) against the data root's free space; Needed 0:
  // nothing to load. Free unknown
  // (Weighed false, Why) lets the load find out.
  struct Room {
    std::string DataRoot;
    std::uint64_t Free = 0;
    std::uint64_t Needed = 0;
    bool Weighed = false;
    std::string Why;
  };
  std::expected<Room, base::Error> MeasureRoom(Installer& installer) const;
  // Refuses a data root with less room than MeasureRoom says the load needs.
  std::expected<void, base::Error> CheckRoom(Installer& installer, bool beforeEnrolment) const;
  // The images the engine does not have as the manifest lists them (by index): those a load
  // brings. The plan shows the load as "keep" when there are none.
  std::expected<std::vector<std::size_t>, base::Error> ToLoad(Installer& installer) const;
  // The tags the load moves: each listed reference that names another image on the engine now,
  // with that image.
  std::expected<ImageTags, base::Error> TagsItMoves(Installer& installer) const;
  // Loads the images of ToLoad into the engine, without the layers it has already (the stream
  // stops before the end of a blob that is not its digest's), then checks that each reference
  // is the listed image and that no other tag of the engine changed; from then on the run asks
  // no registry (Installer::NoRegistry). A failure puts every tag the load changed back.
  std::expected<void, base::Error> Load(Installer& installer) const;
  // The step that brings the images in: CheckRoom, then Load.
  std::expected<void, base::Error> Bring(Installer& installer, bool beforeEnrolment) const;
  // The plan's lines of the load and of its room (as CheckRoom decides it), and its images as
  // loaded for the rest of the plan.
  std::expected<void, base::Error> Plan(Installer& installer, actions::Plan& plan, DeploymentPlanInputs& inputs) const;

 private:
  std::filesystem::path dir_;
  BundleManifest manifest_;
  std::string manifestText_;
  std::optional<std::string> signature_;
  BundleSigner signer_;
  std::shared_ptr<runtime::OCILayout> layout_;  // checked whole; each blob checked again as it is loaded

  std::vector<std::string> references() const;  // as the manifest lists them
  // An update bundle's layers that a load would need and the engine lacks: the first is the
  // error, before anything changes.
  std::expected<void, base::Error> checkBase(Installer& installer) const;
  // The images of the manifest at `which`, as a load of the layout takes them.
  std::vector<runtime::LayoutImage> layoutImages(const std::vector<std::size_t>& which) const;
};

}  // namespace vek::actions
