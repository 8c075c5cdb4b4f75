/*
 * Copies an offline bundle's images into a site's registry over HTTPS, in two steps that the
 * caller takes in order. PlanPush asks the registry which blobs it has and settles whether those
 * it lacks are uploaded or taken from another repository there; it sends no content. PushBundle
 * then moves the blobs, and after them the manifests, reading each manifest back. Both derive an
 * image's repository and tag with MirrorRepository, so the names agree as long as both get the
 * same bundle and mirror. Errors come back as values, and nothing here takes back what was pushed
 * before one.
 */
#include "vek/actions/bundle_push.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "vek/base/fd.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/parallel.hpp"
#include "vek/base/text.hpp"
#include "vek/service/registry_manifests.hpp"
#include "vek/service/registry_push.hpp"

namespace vek::actions {
namespace {

// A path component of a repository, as registries take one.
bool component(std::string_view text) {
  // Runs of lower-case letters and digits, joined by one dot, one or two underscores, or a row of
  // dashes: "a__b" and "a--b" match, while "a..b", "-a" and the empty text do not.
  static const std::regex valid("[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*");
  return std::regex_match(text.begin(), text.end(), valid);
}

bool components(std::string_view path) {
  if (path.empty()) return false;
  // Goes from slash to slash. After a closing slash, at equals the length and substr gives an
  // empty piece, which component refuses; so "vek/", "/vek" and "a//b" all fail.
  for (std::size_t at = 0;;) {
    auto slash = path.find('/', at);
    if (!component(path.substr(at, slash == std::string_view::npos ? slash : slash - at))) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

}  // namespace

std::expected<Mirror, base::Error> ParseMirror(std::string_view text) {
  // The first slash parts the host from the prefix, which may hold further slashes:
  // "registry.site.example:5000/mirrors/vek" keeps "mirrors/vek". Text that starts with a scheme
  // fails, as its first slash leaves a host ending in a colon with no port.
  auto slash = text.find('/');
  Mirror mirror;
  if (slash != std::string_view::npos)
    mirror = {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
  static const std::regex host("[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?");
  if (slash == std::string_view::npos || !std::regex_match(mirror.Host, host) || !components(mirror.Prefix))
    return std::unexpected(base::Error(fmt::format(
        "\"{}\" is no mirror: give the site's registry and the path its images are kept under, HOST[:PORT]/PREFIX "
        "(such as registry.site.example:5000/vek), the path in lower case",
        base::EscapeControl(text))));
  return mirror;
}

// With the prefix "vek", "registry.example:5000/vek/cbot:1" becomes the repository
// "vek/registry.example-5000/vek/cbot" and the tag "1". A reference by digest is refused, since it
// gives no tag to push under.
std::expected<std::pair<std::string, std::string>, base::Error> MirrorRepository(const Mirror& mirror,
                                                                                 const std::string& reference) {
  auto image = service::ParseImageReference(reference);
  if (!image || image->Registry.empty() || image->Reference.starts_with("sha256:"))
    return std::unexpected(base::Error(fmt::format("{} names no registry and tag to mirror it under", reference)));
  // The host turns into a path component, which takes neither capitals nor a colon.
  std::string host = base::ToLower(image->Registry);
  std::replace(host.begin(), host.end(), ':', '-');
  std::string repository = mirror.Prefix + "/" + host + "/" + image->Repository;
  // The whole path is checked, because a registry's host need not fit the rules of a path
  // component even after the changes above.
  if (!components(repository))
    return std::unexpected(base::Error(fmt::format("{} cannot be kept as the repository {}", reference, repository)));
  return std::pair{repository, image->Reference};
}

namespace {

std::string mirrorURL(const Mirror& mirror) { return "https://" + mirror.Host; }

// The configuration and layers of `image`, each once.
std::vector<BundleBlob> blobsOf(const BundleImage& image) {
  // The configuration is a blob like the layers, and the image's ID is its digest. Dropping
  // repeated layers spares PlanPush a second question about the same blob in the same repository.
  std::vector<BundleBlob> blobs{{image.ID, image.ConfigSize}};
  for (const auto& layer : image.Layers)
    if (std::ranges::none_of(blobs, [&](const BundleBlob& b) { return b.Digest == layer.Digest; }))
      blobs.push_back(layer);
  return blobs;
}

}  // namespace

// Works in two passes. The first asks about all images before any source is chosen, because a
// later image's repository may turn out to hold a blob that an earlier one lacks. One question
// that fails ends the plan, so a plan is never built on a guess.
std::expected<PushPlan, base::Error> PlanPush(const OfflineBundle& bundle, const Mirror& mirror,
                                              const PushOptions& options) {
  service::RegistryWriter writer(options.Client, mirrorURL(mirror), options.Username, options.Password);
  PushPlan plan;
  std::map<std::string, std::string> holder;  // blob -> a repository that has it, or gets it first
  std::vector<BlobToPush> missing;
  for (const auto& image : bundle.Manifest().Images) {
    auto where = MirrorRepository(mirror, image.Reference);
    if (!where) return std::unexpected(where.error());
    const auto& [repository, tag] = *where;
    plan.Images.push_back({image.Reference, mirror.Host + "/" + repository + ":" + tag, image.Manifest.Digest});
    for (const auto& blob : blobsOf(image)) {
      auto has = writer.HasBlob(options.Client.DeadlineFromNow(), repository, blob.Digest);
      if (!has)
        return std::unexpected(
            base::Error::Wrap(fmt::format("The mirror {} cannot be asked", mirror.Host), has.error()));
      if (*has) {
        ++plan.Present;
        // emplace keeps the first repository found for a digest; later ones that have it too
        // change nothing.
        holder.emplace(blob.Digest, repository);
      } else {
        missing.push_back({repository, blob, ""});
      }
    }
  }
  // A blob is uploaded once: into the first repository that lacks it, unless one has it.
  // A layer an update bundle leaves out can only be taken from where the mirror has it.
  for (const auto& push : missing)
    if (LeftOut(bundle.Manifest(), push.Blob.Digest) && !holder.contains(push.Blob.Digest))
      return std::unexpected(base::Error(fmt::format(
          "The mirror {} lacks the layer {}, which this update bundle leaves out: push the bundle it builds on (of "
          "checkpoint {}) first, or a whole bundle",
          mirror.Host, push.Blob.Digest, base::EscapeControl(bundle.Manifest().Base->Checkpoint))));
  // Say a layer of 40 bytes is missing in A and B. If no repository has it, A's entry enters
  // itself as holder, keeps From empty and adds 40 to Bytes; B's entry then finds A and takes it
  // from there, adding nothing. If C was found to have it, both take it from C and Bytes stays as
  // it was.
  for (auto& push : missing) {
    auto [at, first] = holder.emplace(push.Blob.Digest, push.Repository);
    if (!first) push.From = at->second;
    if (push.From.empty()) plan.Bytes += push.Blob.Size;
  }
  // The uploads first, then what is taken from them.
  std::stable_partition(missing.begin(), missing.end(), [](const BlobToPush& p) { return p.From.empty(); });
  plan.Blobs = std::move(missing);
  return plan;
}

namespace {

// Uploads (or takes from another repository) one blob, once.
std::expected<void, base::Error> pushBlobOnce(service::RegistryWriter& writer, const OfflineBundle& bundle,
                                              const BlobToPush& push,
                                              const std::function<void(std::uint64_t)>& onBytes) {
  // An entry without From counts as not mounted and goes on to the upload. So does one whose mount
  // the mirror answers with false, which means that onBytes can hear more bytes than the plan's
  // Bytes. For a layer an update bundle leaves out, that way ends in an error, as the layout does
  // not hold it.
  auto mounted = push.From.empty() ? std::expected<bool, base::Error>(false)
                                   : writer.MountBlob(std::nullopt, push.Repository, push.Blob.Digest, push.From);
  if (!mounted) return std::unexpected(mounted.error());
  if (*mounted) return {};
  auto path = bundle.Layout().BlobPath(push.Blob.Digest);
  // Opened anew on each attempt, so a retry reads from the first byte and reports its bytes to
  // onBytes again.
  base::Fd fd(path ? ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!fd.Valid())
    return std::unexpected(base::Error(fmt::format("the blob {} cannot be read: {}", push.Blob.Digest,
                                                   path ? std::strerror(errno) : path.error().Text())));
  return writer.PutBlob(std::nullopt, push.Repository, push.Blob.Digest, push.Blob.Size,
                        [&](char* buffer, std::size_t room) -> std::expected<std::size_t, base::Error> {
                          // Hands over the file piece by piece, so a large layer is not held in
                          // memory whole. A read broken off by a signal is repeated, and 0 marks
                          // the end of the file.
                          ssize_t n;
                          do n = ::read(fd.Get(), buffer, room);
                          while (n < 0 && errno == EINTR);
                          if (n < 0) return std::unexpected(base::Error(std::strerror(errno)));
                          onBytes(static_cast<std::uint64_t>(n));
                          return static_cast<std::size_t>(n);
                        });
}

// Every blob of the plan: the uploads several at a time, then what is taken from them, each
// tried again after a pause on a failure.
std::expected<void, base::Error> pushBlobs(const OfflineBundle& bundle, const Mirror& mirror, const PushPlan& plan,
                                           const PushOptions& options,
                                           const std::function<void(std::uint64_t)>& onBytes) {
  std::mutex lock;  // onBytes, one thread at a time
  auto counted = [&](std::uint64_t bytes) {
    std::lock_guard held(lock);
    onBytes(bytes);
  };
  // Uploads make up the first round and mounts the second. Workers run side by side, so the order
  // of the plan alone would not ensure that a blob has reached its source repository before
  // another entry takes it from there.
  for (bool mounts : {false, true}) {
    std::vector<const BlobToPush*> round;
    for (const auto& push : plan.Blobs)
      if (push.From.empty() != mounts) round.push_back(&push);
    auto pushed = base::ForEachInParallel(
        round.size(), options.Workers,
        [&] { return service::RegistryWriter(options.Client, mirrorURL(mirror), options.Username, options.Password); },
        [&](service::RegistryWriter& writer, std::size_t i) -> std::expected<void, base::Error> {
          const BlobToPush& push = *round[i];
          auto done = base::WithRetries(
              options.Attempts, options.BackoffBase,
              fmt::format("The blob {} of {}", push.Blob.Digest, push.Repository),
              [&] { return pushBlobOnce(writer, bundle, push, counted); }, [](const base::Error&) { return false; });
          if (!done)
            return std::unexpected(base::Error::Wrap(
                fmt::format("The blob {} was not pushed into {}", push.Blob.Digest, push.Repository), done.error()));
          return {};
        });
    // A failed upload round ends here, before mounts that may depend on it are tried.
    if (!pushed) return pushed;
  }
  return {};
}

std::expected<std::string, base::Error> readBlob(const OfflineBundle& bundle, const BundleBlob& blob) {
  auto path = bundle.Layout().BlobPath(blob.Digest);
  if (!path) return std::unexpected(path.error());
  return base::ReadFile(path->string());
}

}  // namespace

// The plan must be PlanPush's for this same bundle and mirror: its Images are read below by the
// index of the bundle's images. Blobs go before manifests because a registry may refuse a manifest
// whose blobs it lacks.
std::expected<void, base::Error> PushBundle(const OfflineBundle& bundle, const Mirror& mirror, const PushPlan& plan,
                                            const PushOptions& options,
                                            const std::function<void(std::uint64_t)>& onBytes) {
  if (auto blobs = pushBlobs(bundle, mirror, plan, options, onBytes); !blobs) return blobs;
  auto index = bundle.Layout().ReadIndex();
  if (!index) return std::unexpected(index.error());
  service::RegistryWriter writer(options.Client, mirrorURL(mirror), options.Username, options.Password);
  service::ManifestReader reader(options.Client, mirrorURL(mirror), options.Username, options.Password);
  const auto& images = bundle.Manifest().Images;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    auto where = MirrorRepository(mirror, image.Reference);
    if (!where) return std::unexpected(where.error());
    const auto& [repository, tag] = *where;
    auto body = readBlob(bundle, image.Manifest);
    if (!body) return std::unexpected(body.error());
    // BundleImage carries no media type, so it is looked up in the layout's index by reference; an
    // image without an entry there is sent with an empty one.
    auto entry = std::ranges::find(*index, image.Reference, &runtime::LayoutEntry::Reference);
    const std::string mediaType = entry == index->end() ? "" : entry->MediaType;
    // By its digest first, so that the tag never names what is not whole there.
    for (const std::string& name : {image.Manifest.Digest, tag}) {
      auto put = writer.PutManifest(options.Client.DeadlineFromNow(), repository, name, mediaType, *body);
      if (!put)
        return std::unexpected(
            base::Error::Wrap("The manifest of " + image.Reference + " was not pushed", put.error()));
      // An empty answer means the mirror named no digest; the comparison of bytes below still
      // applies then.
      if (!put->empty() && *put != image.Manifest.Digest)
        return std::unexpected(base::Error(fmt::format("The mirror named the manifest of {} {}, and the bundle {}",
                                                       image.Reference, *put, image.Manifest.Digest)));
    }
    // Read back by its digest: the bytes the stations will pull.
    auto back = reader.Fetch(options.Client.DeadlineFromNow(), {mirror.Host, repository, image.Manifest.Digest});
    if (!back)
      return std::unexpected(base::Error(fmt::format("The mirror's manifest of {} cannot be read back: {}",
                                                     plan.Images[i].Mirror, back.error().Text())));
    if (back->Manifest.Body != *body)
      return std::unexpected(base::Error(fmt::format(
          "The mirror serves other bytes as the manifest of {} than the bundle holds", plan.Images[i].Mirror)));
  }
  return {};
}

}  // namespace vek::actions
