#pragma once
// The offline bundle. On a host that reaches the registry, `bundle create` pulls the images a
// checkpoint needs and saves them from the engine into one archive (each layer once, however
// many images share it), in a folder with a manifest: the archive's size and SHA-256, each
// image's reference, ID, registry digest and size, the versions, and the values it was made
// with, every secret masked. On a host that does not
// reach the registry, install and update take the folder instead of the registry: the whole
// bundle is checked against its manifest before anything else, then loaded into the engine,
// and each image's ID is checked there. A bundle that differs from its manifest in anything is
// refused, and nothing of it is loaded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vek/actions/bundle_trust.hpp"
#include "vek/actions/image_tags.hpp"
#include "vek/actions/installer.hpp"
#include "vek/actions/plan.hpp"
#include "vek/base/error.hpp"
#include "vek/base/fd.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::actions {

inline constexpr const char* kBundleManifestName = "manifest.json";
inline constexpr const char* kBundleArchiveName = "images.tar";
inline constexpr int kBundleFormat = 2;

struct BundleImage {
  std::string Reference;   // as the deployment names it
  std::string ID;          // "sha256:..." on the engine that saved it
  std::string Digest;      // the registry digest it was pulled by, "sha256:..."
  std::uint64_t Size = 0;  // its layers unpacked, as the engine that saved it counted them
};

// The one archive of every image (GET /images/get with all their names).
struct BundleArchive {
  std::string File;  // its name in the bundle's folder
  std::uint64_t Size = 0;
  std::string SHA256;  // 64 hex digits
};

struct BundleManifest {
  int Format = kBundleFormat;
  std::string Installer;   // the installer that made it
  std::string Checkpoint;  // the checkpoint version whose images it holds
  BundleArchive Archive;
  std::vector<BundleImage> Images;
  deploy::Values Values;  // the values it was made with, every secret masked
};

std::string ManifestText(const BundleManifest& manifest);
// Reads a manifest strictly: every field there with its kind, an archive name that stays inside
// the folder, no image twice.
std::expected<BundleManifest, base::Error> ParseBundleManifest(std::string_view text);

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

// A bundle checked whole against its manifest: every archive open, as it was checked.
class OfflineBundle {
 public:
  // The folder (no link), the manifest's signature against the keys this host trusts (first:
  // with any trusted key, nothing else is read of a bundle they do not vouch for), its manifest,
  // the archive (a regular file, no link, its size and SHA-256 as listed, exactly the images and
  // tags the manifest lists, each with its ID, as its own manifest names them) and the
  // versions (this installer's, this checkpoint's); and the engine it is for, which it must
  // serve alone (a swarm with other nodes would pull the images from the registry). The first
  // difference is the error, naming the file and what differs.
  static std::expected<OfflineBundle, base::Error> Verify(Installer& installer, const std::filesystem::path& dir);
  // Everything Verify checks but the engine (`bundle verify`: no engine, no registry).
  static std::expected<OfflineBundle, base::Error> Check(Installer& installer, const std::filesystem::path& dir);
  // The step install and update (and their plans) begin with: Verify, then Holds(images).
  static std::expected<OfflineBundle, base::Error> Open(Installer& installer, const std::filesystem::path& dir,
                                                        const std::vector<std::string>& images);

  const BundleManifest& Manifest() const { return manifest_; }
  const std::filesystem::path& Folder() const { return dir_; }
  // Who signed its manifest, as the trusted keys tell (checked before anything else of it).
  const BundleSigner& Signer() const { return signer_; }
  // An error naming the first of `images` the bundle does not hold.
  std::expected<void, base::Error> Holds(const std::vector<std::string>& images) const;
  // The room a load takes (the archive, whose layers are unpacked, or the images of ToLoad,
  // whichever is less, with the engine's own headroom) against the data root's free
  // space; Needed 0: nothing to load. Free unknown
  // (Weighed false, Why) lets the load find out.
  struct Room {
    std::string DataRoot;
    std::uint64_t Free = 0;
    std::uint64_t Needed = 0;
    bool Weighed = false;
    std::string Why;
  };
  std::expected<Room, base::Error> MeasureRoom(Installer& installer) const;
  // Refuses a data root with less room than MeasureRoom says the archives need.
  std::expected<void, base::Error> CheckRoom(Installer& installer, bool beforeEnrolment) const;
  // The images the engine does not have as the manifest lists them (by index): those a load
  // brings. The plan shows the load as "keep" when there are none.
  std::expected<std::vector<std::size_t>, base::Error> ToLoad(Installer& installer) const;
  // The tags the load moves: each listed reference that names another image on the engine now,
  // with that image.
  std::expected<ImageTags, base::Error> TagsItMoves(Installer& installer) const;
  // Loads the archive into the engine when ToLoad has any image, then checks that each reference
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
  BundleSigner signer_;
  std::shared_ptr<base::Fd> archive_;  // open as it was checked

  std::vector<std::string> references() const;  // as the manifest lists them
};

}  // namespace vek::actions
