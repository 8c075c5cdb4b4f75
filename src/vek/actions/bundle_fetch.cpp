/*
 * Fetches a bundle's content in two passes over one list of images. FetchManifests turns
 * references into BundleImage records and puts the manifests' raw bytes in the layout;
 * BytesToFetch and FetchBlobs take those records and both reduce them through blobJobs, so the
 * room counted and the blobs fetched come from the same list. FetchManifests has to run first,
 * since its records give the digests and sizes. sourceOf picks the registry and login for each
 * reference, and Readers keeps the object that talks to each registry.
 */
#include "vek/actions/bundle_fetch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "vek/base/logger.hpp"
#include "vek/base/parallel.hpp"
#include "vek/base/text.hpp"
#include "vek/service/registry_manifests.hpp"

namespace vek::actions {
namespace {

// Where an image's registry is and how it is asked.
struct Source {
  std::string URL;
  std::string Username;
  std::string Password;
};

// The registry in the reference decides: if it equals the host and port of RegistryURL, that URL
// is kept as configured, with its login; otherwise the URL is built as https with an empty login,
// so the station's password is not handed to another registry's reader.
std::expected<std::pair<service::ImageReference, Source>, base::Error> sourceOf(const FetchOptions& options,
                                                                                const std::string& reference) {
  auto image = service::ParseImageReference(reference);
  if (!image || image->Registry.empty())
    return std::unexpected(base::Error(fmt::format("{} names no registry to fetch it from", reference)));
  if (image->Registry == base::HostAndPort(options.RegistryURL))
    return std::pair{*image, Source{options.RegistryURL, options.Login.Username, options.Login.Password}};
  return std::pair{*image, Source{"https://" + image->Registry, "", ""}};
}

// One reader a registry, so that its login (a token) is asked for once.
class Readers {
 public:
  explicit Readers(const FetchOptions& options) : options_(options) {}
  // Keyed by URL alone, so a later source with the same URL gets the reader made with the first
  // one's login. The map has no lock: a Readers must not be shared between threads.
  service::ManifestReader& For(const Source& source) {
    auto found = readers_.find(source.URL);
    if (found == readers_.end())
      found = readers_
                  .emplace(source.URL, std::make_unique<service::ManifestReader>(options_.Client, source.URL,
                                                                                 source.Username, source.Password))
                  .first;
    return *found->second;
  }

 private:
  // Held by reference, so the options must outlive the Readers.
  const FetchOptions& options_;
  std::map<std::string, std::unique_ptr<service::ManifestReader>> readers_;
};

// The size is counted from the bytes received, the same bytes that PutBytes is given.
BundleBlob blobOf(const service::RawManifest& raw) { return {raw.Digest, raw.Body.size()}; }

}  // namespace

std::expected<std::vector<BundleImage>, base::Error> FetchManifests(const FetchOptions& options,
                                                                    runtime::OCILayout& layout,
                                                                    const std::vector<std::string>& references) {
  Readers readers(options);
  std::vector<BundleImage> images;
  for (const auto& reference : references) {
    auto source = sourceOf(options, reference);
    if (!source) return std::unexpected(source.error());
    auto& reader = readers.For(source->second);
    // The deadline is taken inside the callback, so each attempt has its full time. A failure
    // marked Absent ends the retries, since asking again would not bring the manifest.
    auto fetched = base::WithRetries(
        options.Attempts, options.BackoffBase, "The manifest of " + reference,
        [&] { return reader.Fetch(options.Client.DeadlineFromNow(), source->first); },
        [](const service::ManifestFailure& failure) { return failure.Absent; });
    if (!fetched)
      return std::unexpected(
          base::Error(fmt::format("The manifest of {} cannot be fetched: {}", reference, fetched.error().Text())));
    BundleImage image{reference, fetched->Config, fetched->ConfigSize, blobOf(fetched->Manifest), std::nullopt, {}};
    if (fetched->Index) image.Index = blobOf(*fetched->Index);
    for (const auto& [digest, size] : fetched->Layers) image.Layers.push_back({digest, size});
    // Index and manifest are each kept under their own digest. A failure ends the whole call but
    // does not take back what earlier references put in the layout.
    for (const auto* raw : {fetched->Index ? &*fetched->Index : nullptr, &fetched->Manifest})
      if (raw)
        if (auto put = layout.PutBytes(raw->Digest, raw->Body); !put)
          return std::unexpected(base::Error::Wrap("The manifest of " + reference + " cannot be kept", put.error()));
    images.push_back(std::move(image));
  }
  return images;
}

namespace {

// A blob to fetch, from the first image that names it.
struct BlobJob {
  BundleBlob Blob;
  // Tells which registry and repository to ask, and which image to name in an error.
  std::string Reference;
};

// Starting `seen` from leaveOut makes a left-out digest look already queued. With nothing left
// out, two images with the layers A, B and A, C give the jobs config 1, A, B, config 2, C, and A
// is asked of the first image's repository.
std::vector<BlobJob> blobJobs(const std::vector<BundleImage>& images, const std::set<std::string>& leaveOut) {
  std::vector<BlobJob> jobs;
  std::set<std::string> seen = leaveOut;
  for (const auto& image : images) {
    std::vector<BundleBlob> blobs{{image.ID, image.ConfigSize}};
    blobs.insert(blobs.end(), image.Layers.begin(), image.Layers.end());
    for (auto& blob : blobs)
      if (seen.insert(blob.Digest).second) jobs.push_back({std::move(blob), image.Reference});
  }
  return jobs;
}

}  // namespace

std::uint64_t BytesToFetch(const runtime::OCILayout& layout, const std::vector<BundleImage>& images,
                           const std::set<std::string>& leaveOut) {
  std::uint64_t bytes = 0;
  for (const auto& job : blobJobs(images, leaveOut)) {
    auto path = layout.BlobPath(job.Blob.Digest);
    struct stat st {};
    // Only the size is compared, without hashing. A file of another size counts as the whole blob:
    // 4 bytes present of 10 add 10, not 6.
    if (!path || ::lstat(path->c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != job.Blob.Size)
      bytes += job.Blob.Size;
  }
  return bytes;
}

std::expected<void, base::Error> FetchBlobs(const FetchOptions& options, runtime::OCILayout& layout,
                                            const std::vector<BundleImage>& images,
                                            const std::function<void(std::uint64_t)>& onBytes,
                                            const std::set<std::string>& leaveOut) {
  const auto jobs = blobJobs(images, leaveOut);
  std::mutex lock;  // onBytes, one thread at a time
  auto fetchOne = [&](Readers& readers, std::size_t i) -> std::expected<void, base::Error> {
    const auto& job = jobs[i];
    auto source = sourceOf(options, job.Reference);
    if (!source) return std::unexpected(source.error());
    // Put supplies the sink and this feeds it. Pieces are counted as they arrive, so those of an
    // attempt that is repeated are counted again and the sum may pass what BytesToFetch gave.
    auto counted = [&](const runtime::BlobSink& sink) {
      return readers.For(source->second)
          .FetchBlob(std::nullopt, source->first.Repository, job.Blob.Digest, [&](std::string_view piece) {
            {
              // Held for the count alone, so that one worker's sink does not hold up the others.
              std::lock_guard held(lock);
              onBytes(piece.size());
            }
            return sink(piece);
          });
    };
    // The retry wraps Put and not just the download, so each attempt is checked anew by the
    // layout. No failure is marked as final here.
    auto fetched = base::WithRetries(
        options.Attempts, options.BackoffBase, fmt::format("The blob {} of {}", job.Blob.Digest, job.Reference),
        [&] { return layout.Put(job.Blob.Digest, job.Blob.Size, counted); }, [](const base::Error&) { return false; });
    if (!fetched)
      return std::unexpected(base::Error::Wrap(
          fmt::format("The blob {} of {} cannot be fetched", job.Blob.Digest, job.Reference), fetched.error()));
    return {};
  };
  // Readers are made through a callback instead of being shared, because their map is unguarded.
  return base::ForEachInParallel(
      jobs.size(), options.Workers, [&] { return Readers(options); }, fetchOne);
}

}  // namespace vek::actions
