/*
 * Turns a folder of container images into images on the local engine without asking a registry.
 * Check reads the folder and builds the object, Verify adds the engine's own condition, and Open
 * adds what the caller needs of the bundle. Plan and Bring then work on the checked object, and
 * both rest on ToLoad, which compares the manifest's image IDs with the engine's on each call, so
 * a plan and a later load can differ if the engine changed between them. Load snapshots the
 * engine's tags first and puts them back when a later step fails. The installer carries the shared
 * state: the engine client, the cached signing time and the NoRegistry switch.
 */
#include "vek/actions/offline_bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "vek/actions/bundle_folder.hpp"
#include "vek/actions/bundle_layout.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/base/build_info.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/merge.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/data_root.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/layout_load.hpp"
#include "vek/runtime/local_images.hpp"
#include "vek/terminal/progress_bar.hpp"

namespace vek::actions {
namespace {

// A bundle is loaded into this engine only: a swarm with other nodes would pull the images.
std::expected<void, base::Error> checkEngine(Installer& installer) {
  // An installer without an engine client carries the reason in ClientError, which becomes the
  // error here and in the other methods that need the engine.
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto topology = installer.Client->ReadTopology(std::nullopt);
  if (!topology) return std::unexpected(topology.error());
  // The topology is optional inside the expected: none passes, as does a swarm of one node, while
  // two nodes or more are refused.
  if (*topology && (*topology)->Nodes.size() > 1)
    return std::unexpected(base::Error(fmt::format(
        "A bundle is loaded into this engine only, and this swarm has {} nodes: the others would pull the images "
        "from the registry. Install from the registry, or on one engine",
        (*topology)->Nodes.size())));
  return {};
}

}  // namespace

std::expected<BundleManifest, std::string> ReadBundleManifest(const std::string& text) {
  auto m = ParseBundleManifest(text);
  if (!m) return std::unexpected(fmt::format("{} does not read: {}", kBundleManifestName, m.error().Text()));
  // Both versions must match exactly; no range is accepted. The checkpoint is compared first, so a
  // bundle that differs in both is reported for its checkpoint only.
  if (m->Checkpoint != base::kInstallationVersion)
    return std::unexpected(fmt::format("it was made for the checkpoint version {}, and this installer installs {}",
                                       m->Checkpoint, base::kInstallationVersion));
  if (m->Installer != base::GetVersion())
    return std::unexpected(
        fmt::format("it was made by the installer {}, and this is {}: install with that installer, or "
                    "make the bundle again with this one",
                    m->Installer, base::GetVersion()));
  return std::move(*m);
}

namespace {}  // namespace

std::expected<BundleSigner, std::string> CheckManifestSigner(Installer& installer, const std::string& manifest,
                                                             const std::optional<std::string>& signature) {
  // Errors are flattened to text here because Check puts them into its own message with the
  // folder's name.
  auto keys = LoadTrustedKeys(installer, installer.TrustedKeyFiles);
  if (!keys) return std::unexpected(keys.error().Text());
  // The signature is checked over the manifest's text exactly as read. Parsing it and writing it
  // out again could change bytes and break the match, so callers pass the raw text.
  auto signer = CheckBundleSignature(manifest, signature, *keys);
  if (!signer) return std::unexpected(signer.error().Text());
  return *signer;
}

std::expected<OfflineBundle, base::Error> OfflineBundle::Verify(Installer& installer,
                                                                const std::filesystem::path& dir) {
  // The folder is checked before the engine, so a bad bundle is reported as such even on a host
  // whose engine cannot be reached.
  auto bundle = Check(installer, dir);
  if (!bundle) return bundle;
  if (auto served = checkEngine(installer); !served) return std::unexpected(served.error());
  return bundle;
}

std::expected<OfflineBundle, base::Error> OfflineBundle::Check(Installer& installer, const std::filesystem::path& dir) {
  // Gives each refusal in this method one form, with the folder named first, whichever step found
  // the difference.
  auto refuse = [&](const std::string& what) {
    // What the bundle holds is shown as text, never as a terminal's controls.
    return std::unexpected(
        base::Error(fmt::format("The bundle {} is refused: {}", dir.string(), base::EscapeControl(what))));
  };
  BundleFolder folder;
  if (auto opened = folder.Open(dir); !opened) return refuse(opened.error());
  auto text = folder.ReadText(kBundleManifestName, false);
  if (!text) return refuse(text.error());
  // The signature is handed on as an optional, so whether a bundle without one is acceptable is
  // decided by CheckManifestSigner, not here.
  auto signature = folder.ReadText(kBundleSignatureName, true);
  if (!signature) return refuse(signature.error());
  auto signer = CheckManifestSigner(installer, **text, *signature);
  if (!signer) return refuse(signer.error());
  // Compares the signing time with the newest one Bring has recorded. Without a cache there is
  // nothing to compare with and the step is skipped; AllowOlderBundle is the operator's way past
  // it.
  if (installer.Cache)
    if (auto recent =
            CheckNotOlderBundle(signer->SignedAt, installer.Cache->Get().BundleSignedAt, installer.AllowOlderBundle);
        !recent)
      return refuse(recent.error().Text());
  if (!signer->Warning.empty()) base::LogWarning("{}", signer->Warning);
  // Parsed only after the signature and the age have passed, so the parser never sees a text that
  // those steps refused.
  auto manifest = ReadBundleManifest(**text);
  if (!manifest) return refuse(manifest.error());
  OfflineBundle bundle;
  bundle.dir_ = dir;
  bundle.manifest_ = std::move(*manifest);
  // The text is moved out only now: the signature check and the parser above both read it, and
  // would find it emptied if this came earlier.
  bundle.manifestText_ = std::move(**text);
  bundle.signature_ = std::move(*signature);
  bundle.signer_ = std::move(*signer);
  // Runs against the parsed manifest, already moved into the bundle; the layout is opened for
  // loading only once this has passed.
  if (auto checked = CheckBundleLayout(folder, bundle.manifest_); !checked) return refuse(checked.error());
  auto layout = runtime::OCILayout::Open(dir);
  if (!layout) return refuse(layout.error().Text());
  // Shared ownership lets copies of the bundle use one opened layout instead of opening the folder
  // again.
  bundle.layout_ = std::make_shared<runtime::OCILayout>(std::move(*layout));
  return bundle;
}

std::expected<void, base::Error> OfflineBundle::Holds(const std::vector<std::string>& images) const {
  // References are compared as whole strings with no normalising: a manifest listing "repo/app:1"
  // does not satisfy a request for "docker.io/repo/app:1". An empty list passes.
  for (const auto& reference : images)
    if (std::ranges::none_of(manifest_.Images, [&](const auto& image) { return image.Reference == reference; }))
      return std::unexpected(base::Error(fmt::format(
          "The bundle {} does not hold the image {}, which the checkpoint needs: make the bundle with the same "
          "values (and --browsers when the station may run webdriver agents; a station without them is installed "
          "with --set webdriver.replicas=0); nothing is pulled from a registry",
          dir_.string(), reference)));
  return {};
}

std::expected<OfflineBundle::Room, base::Error> OfflineBundle::MeasureRoom(Installer& installer) const {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  // What the load brings, by the rule the load itself follows.
  auto pending = ToLoad(installer);
  if (!pending) return std::unexpected(pending.error());
  Room room;
  // Returns Needed 0 with Weighed still false, so callers must test Needed before Weighed.
  if (pending->empty()) return room;
  // The layers the load sends, each once, unpacked on the engine as a pull's are.
  auto skip = runtime::LayersTheEngineHas(*engine, *layout_, layoutImages(*pending));
  if (!skip) return std::unexpected(skip.error());
  std::set<std::string> sent;
  std::uint64_t compressed = 0;
  // Counts a layer once however many images share it. If two pending images share a 40 MB layer
  // the engine lacks and have 10 MB and 20 MB of their own, the sum is 70 MB, not 110. These are
  // the sizes the manifest lists; RoomNeeded turns the sum into the room asked for.
  for (std::size_t i : *pending)
    for (const auto& layer : manifest_.Images[i].Layers)
      if (!skip->contains(layer.Digest) && sent.insert(layer.Digest).second) compressed += layer.Size;
  room.Needed = RoomNeeded(compressed);
  auto dataRoot = runtime::EngineDataRoot(*engine, std::nullopt);
  // A data root that cannot be learned and free space that cannot be read end in the same error,
  // so one branch below handles both. Past that branch dataRoot surely holds a value.
  auto free = dataRoot ? runtime::FreeBytes(*dataRoot) : std::unexpected(dataRoot.error());
  if (!free) {
    room.Why = free.error().Text();
    return room;
  }
  room.DataRoot = *dataRoot;
  room.Free = *free;
  room.Weighed = true;
  return room;
}

std::expected<void, base::Error> OfflineBundle::CheckRoom(Installer& installer, bool beforeEnrolment) const {
  auto room = MeasureRoom(installer);
  if (!room) return std::unexpected(room.error());
  // Must come before the Weighed test: with nothing to load Weighed is false too, and a warning
  // with an empty reason would be logged.
  if (room->Needed == 0) return {};
  if (!room->Weighed) {
    base::LogWarning("The room for the bundle's images cannot be checked: {}", room->Why);
    return {};
  }
  base::LogInfo("Room for the bundle's images: {} free under {}, {} needed", base::ByteSize(room->Free), room->DataRoot,
                base::ByteSize(room->Needed));
  // Exactly enough room passes. beforeEnrolment does not change this threshold; it only picks
  // which error key is reported.
  if (room->Free >= room->Needed) return {};
  return std::unexpected(
      base::NewInstallerError(fmt::format("the engine's data root {} has {} free, the images need about {}",
                                          room->DataRoot, base::ByteSize(room->Free), base::ByteSize(room->Needed)),
                              beforeEnrolment ? "diskTooSmallBeforeEnrolment" : "diskTooSmall", room->DataRoot,
                              base::ByteSize(room->Free), base::ByteSize(room->Needed)));
}

namespace {

// Returns the first match, or an empty string for a reference the manifest does not list, which
// Plan would print as an empty ID.
std::string listedID(const BundleManifest& manifest, const std::string& reference) {
  for (const auto& image : manifest.Images)
    if (image.Reference == reference) return image.ID;
  return "";
}

}  // namespace

std::expected<void, base::Error> OfflineBundle::Plan(Installer& installer, actions::Plan& plan,
                                                     DeploymentPlanInputs& inputs) const {
  auto pending = ToLoad(installer);
  if (!pending) return std::unexpected(pending.error());
  if (pending->empty())
    plan.Add("images", "keep", dir_.string(),
             fmt::format("its {} images are on the engine as its manifest lists them", manifest_.Images.size()));
  else
    plan.Add("images", "load", dir_.string(),
             fmt::format("{} of its {} images, checked against the bundle's manifest; no registry is contacted",
                         pending->size(), manifest_.Images.size()));
  // Covers all the manifest's images, not only the pending ones, so the rest of the plan sees the
  // same references and IDs whether or not a load is due.
  for (const auto& image : manifest_.Images) {
    inputs.Loaded.push_back(image.Reference);
    inputs.Retags[image.Reference] = image.ID;
  }
  auto moves = TagsItMoves(installer);
  if (!moves) return std::unexpected(moves.error());
  // Nineteen characters keep "sha256:" (7) and the first 12 hex digits of an ID, enough to tell
  // images apart in a plan line.
  for (const auto& [reference, id] : *moves)
    plan.Add("images", "retag", reference,
             fmt::format("from {} to the bundle's {}, the image it names now kept on record for rollback",
                         id.substr(0, 19), listedID(manifest_, reference).substr(0, 19)));
  auto room = MeasureRoom(installer);
  if (!room) return std::unexpected(room.error());
  if (room->Needed == 0) return {};
  // Unknown room is a "keep" line and not a "refuse", because CheckRoom only warns in that case
  // and lets the load go on.
  if (!room->Weighed)
    plan.Add("images", "keep", "data root", "its free space cannot be learned: " + room->Why);
  else
    plan.Add(
        "images", room->Free >= room->Needed ? "keep" : "refuse", room->DataRoot,
        fmt::format("the images to load need {}; {} free", base::ByteSize(room->Needed), base::ByteSize(room->Free)));
  return {};
}

std::expected<OfflineBundle, base::Error> OfflineBundle::Open(Installer& installer, const std::filesystem::path& dir,
                                                              const std::vector<std::string>& images) {
  auto bundle = Verify(installer, dir);
  if (!bundle) return bundle;
  // Holds needs only the manifest, so a missing image is reported before checkBase asks the engine
  // about images and layers.
  if (auto held = bundle->Holds(images); !held) return std::unexpected(held.error());
  if (auto based = bundle->checkBase(installer); !based) return std::unexpected(based.error());
  return bundle;
}

std::expected<void, base::Error> OfflineBundle::Bring(Installer& installer, bool beforeEnrolment) const {
  // Room is checked first because Load is the step that changes the engine; a refusal here leaves
  // its images and tags as they were.
  if (auto room = CheckRoom(installer, beforeEnrolment); !room) return room;
  if (auto loaded = Load(installer); !loaded) return loaded;
  // When it was signed, so that an older bundle is not taken later without the operator's word.
  if (signer_.SignedAt > 0 && installer.Cache) {
    state::Cache record = installer.Cache->Get();
    // The recorded time only moves forward. With 200 on record, a bundle signed at 150 that the
    // operator allowed leaves 200, while one signed at 250 raises it. Since this follows a
    // successful Load, a failed load never raises the bar.
    if (signer_.SignedAt > record.BundleSignedAt) {
      record.BundleSignedAt = signer_.SignedAt;
      // The images are on the engine by now, so a cache that cannot be written is a warning and
      // not a failed step.
      if (auto kept = installer.Cache->Update(record); !kept)
        base::LogWarning("When the bundle was signed cannot be kept in the cache: {}", kept.error().Text());
    }
  }
  return {};
}

std::expected<std::vector<std::size_t>, base::Error> OfflineBundle::ToLoad(Installer& installer) const {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < manifest_.Images.size(); ++i) {
    auto facts = runtime::InspectImage(*engine, manifest_.Images[i].Reference);
    if (!facts) return std::unexpected(facts.error());
    // Pending means missing or naming another ID; an engine that cannot answer is an error
    // instead. If the first image matches, the second is missing and the third has another ID, the
    // result is {1, 2}: ascending indexes into this manifest's Images.
    if (!*facts || (*facts)->ID != manifest_.Images[i].ID) pending.push_back(i);
  }
  return pending;
}

std::expected<void, base::Error> OfflineBundle::checkBase(Installer& installer) const {
  // Only an update bundle has a Base; a whole bundle leaves no layer to another one.
  if (!manifest_.Base) return {};
  auto pending = ToLoad(installer);
  if (!pending) return std::unexpected(pending.error());
  auto engine = installer.Client->GetClient();
  auto there = runtime::LayersTheEngineHas(*engine, *layout_, layoutImages(*pending));
  if (!there) return std::unexpected(there.error());
  // Only pending images matter: a left-out layer of an image the engine already has as listed will
  // not be sent, so its absence from the bundle does no harm.
  for (std::size_t i : *pending)
    for (const auto& layer : manifest_.Images[i].Layers)
      if (LeftOut(manifest_, layer.Digest) && !there->contains(layer.Digest))
        return std::unexpected(base::Error(fmt::format(
            "The bundle {} is an update bundle: it builds on the bundle of checkpoint {} (its manifest {}) and leaves "
            "out the layer {} of {}, which the engine does not have; nothing was changed. Load that bundle first, or "
            "make a whole bundle (bundle create without --since)",
            dir_.string(), base::EscapeControl(manifest_.Base->Checkpoint), manifest_.Base->Manifest, layer.Digest,
            manifest_.Images[i].Reference)));
  return {};
}

// Keeps the order of `which` and does not check its indexes, so they must come from ToLoad on this
// same bundle. Layers an update bundle leaves out are listed as well, which is why a load also
// needs the set of layers to skip.
std::vector<runtime::LayoutImage> OfflineBundle::layoutImages(const std::vector<std::size_t>& which) const {
  std::vector<runtime::LayoutImage> images;
  for (std::size_t i : which) {
    const auto& image = manifest_.Images[i];
    runtime::LayoutImage loaded{image.Reference, image.ID, image.ConfigSize, {}};
    for (const auto& layer : image.Layers) loaded.Layers.emplace_back(layer.Digest, layer.Size);
    images.push_back(std::move(loaded));
  }
  return images;
}

std::vector<std::string> OfflineBundle::references() const {
  std::vector<std::string> listed;
  for (const auto& image : manifest_.Images) listed.push_back(image.Reference);
  return listed;
}

std::expected<ImageTags, base::Error> OfflineBundle::TagsItMoves(Installer& installer) const {
  ImageTags listed;
  for (const auto& image : manifest_.Images) listed[image.Reference] = image.ID;
  auto elsewhere = TagsElsewhere(installer, listed);
  if (!elsewhere) return elsewhere;
  // A reference the engine does not have yet is brought, not moved.
  std::erase_if(*elsewhere, [](const auto& tag) { return tag.second.empty(); });
  return elsewhere;
}

namespace {

// Every tag of `after` that differs from `before` (new, or naming another image) pointed back as
// it was: tagged again, or removed when it was not there. What cannot be is logged.
void putTagsBack(const runtime::EngineAPI& engine, const ImageTags& before, const ImageTags& after) {
  for (const auto& [tag, id] : after) {
    auto was = before.find(tag);
    // With app:1 on X before and on Y after, app:1 is tagged X again; a tool:2 that is only in
    // `after` is removed; a tag with the same image in both is passed over. A failure on one tag
    // does not stop the others.
    if (was != before.end() && was->second == id) continue;
    auto undone = was != before.end() ? runtime::TagImage(engine, was->second, tag) : runtime::RemoveTag(engine, tag);
    if (!undone) base::LogError("The tag {} cannot be put back as it was: {}", tag, undone.error().Text());
  }
}

}  // namespace

std::expected<void, base::Error> OfflineBundle::Load(Installer& installer) const {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  // Set ahead of the early returns, so the registry stays off even when there is nothing to load
  // or a later step fails.
  installer.NoRegistry = true;
  auto engine = installer.Client->GetClient();
  // Every tag of the engine before, so that a load that fails or brings other tags than the
  // listed ones leaves them as they were.
  auto before = runtime::TaggedImages(std::nullopt, *engine);
  if (!before) return std::unexpected(before.error());
  // Used only from LoadLayout on; the errors before it return directly because no tag has changed
  // yet. The caller gets the reason passed in, and trouble while putting tags back is only logged,
  // so it cannot hide the first cause.
  auto undo = [&](base::Error why) -> std::expected<void, base::Error> {
    auto after = runtime::TaggedImages(std::nullopt, *engine);
    if (after) putTagsBack(*engine, *before, *after);
    if (!after) base::LogError("The engine's tags cannot be read to put them back: {}", after.error().Text());
    return std::unexpected(std::move(why));
  };
  // Only what the engine lacks as the manifest lists it, as the plan shows.
  auto pending = ToLoad(installer);
  if (!pending) return std::unexpected(pending.error());
  if (pending->empty()) return {};
  const auto images = layoutImages(*pending);
  // Must be worked out from the same images that LoadLayout gets, since it tells the load which of
  // their layers to leave out.
  auto skip = runtime::LayersTheEngineHas(*engine, *layout_, images);
  if (!skip) return std::unexpected(skip.error());
  base::LogInfo("Loading {} of the bundle's {} images, {} of their layers on the engine already", pending->size(),
                manifest_.Images.size(), skip->size());
  if (auto loaded = runtime::LoadLayout(*engine, *layout_, images, *skip); !loaded)
    return undo(base::Error::Wrap("the engine did not load the bundle's images", loaded.error()));
  auto after = runtime::TaggedImages(std::nullopt, *engine);
  if (!after) return undo(after.error());
  // Listed references may change, since moving them is the purpose of the load; their IDs are
  // checked next. If the manifest lists app:1 and the load also brings tool:2, tool:2 is reported
  // and the load undone.
  if (auto others = UnlistedTagChanges(*before, *after, references()); !others.empty())
    return undo(base::Error(
        fmt::format("loading the bundle changed tags its manifest does not list ({}); every tag the load changed was "
                    "put back",
                    fmt::join(others, ", "))));
  // Goes over every listed image, not only those loaded, so one that ToLoad found in place is
  // confirmed as still naming its listed ID.
  for (const auto& image : manifest_.Images) {
    auto facts = runtime::InspectImage(*engine, image.Reference);
    if (!facts) return undo(facts.error());
    if (!*facts)
      return undo(base::Error(fmt::format("after loading the bundle, the engine has no {}", image.Reference)));
    if ((*facts)->ID != image.ID)
      return undo(base::Error(
          fmt::format("after loading the bundle, {} is the image {} on the engine, and the bundle's manifest says {}; "
                      "the tags the load changed were put back",
                      image.Reference, (*facts)->ID, image.ID)));
  }
  return {};
}

}  // namespace vek::actions
