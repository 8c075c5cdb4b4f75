/*
 * Compares, records and moves image tags on the engine, so that a change of images can be undone.
 * TagsElsewhere yields the present image of each tag about to move, a map that RecordTagsBefore
 * can store in the cache and PointTags can later apply. The recording has to come before the move,
 * since afterwards the engine no longer tells what a tag named. The first engine error ends a
 * function and drops its partial result.
 */
#include "vek/actions/image_tags.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/local_images.hpp"

namespace vek::actions {

std::expected<ImageTags, base::Error> TagsElsewhere(Installer& installer, const ImageTags& target) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  ImageTags elsewhere;
  for (const auto& [reference, id] : target) {
    auto facts = runtime::InspectImage(*engine, reference);
    if (!facts) return std::unexpected(facts.error());
    std::string now = *facts ? (*facts)->ID : "";
    if (now != id) elsewhere[reference] = now;
  }
  return elsewhere;
}

std::expected<void, base::Error> RecordTagsBefore(Installer& installer, const ImageTags& before,
                                                  const std::string& what) {
  if (before.empty()) return {};
  state::Cache record = installer.Cache->Get();
  // try_emplace leaves an existing entry alone: if a tag went from A to B and now moves to C, the
  // record still says A.
  for (const auto& [reference, id] : before) record.Retagged.try_emplace(reference, id);
  record.Changing = what;
  if (auto kept = installer.Cache->Update(record); !kept)
    return std::unexpected(
        base::Error::Wrap("the images the tags name before they move cannot be recorded in the cache", kept.error()));
  return {};
}

// Tags move one by one without being undone on an error. Calling it again is harmless, as tags
// already in place are skipped.
std::expected<void, base::Error> PointTags(Installer& installer, const ImageTags& tags) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  for (const auto& [reference, id] : tags) {
    auto facts = runtime::InspectImage(*engine, reference);
    if (!facts) return std::unexpected(facts.error());
    if (*facts && (*facts)->ID == id) continue;
    // Looked up by ID before tagging, so that a vanished image gets an error of its own.
    auto image = runtime::InspectImage(*engine, id);
    if (!image) return std::unexpected(image.error());
    if (!*image)
      return std::unexpected(base::Error(fmt::format(
          "{} cannot be pointed back at the image {}: the engine no longer has it", reference, id.substr(0, 19))));
    if (auto tagged = runtime::TagImage(*engine, id, reference); !tagged)
      return std::unexpected(
          base::Error::Wrap(fmt::format("tag {} as {}", id.substr(0, 19), reference), tagged.error()));
    // Nineteen characters are "sha256:" and the first twelve digits of the digest.
    base::LogInfo("{} names the image {} again", reference, id.substr(0, 19));
  }
  return {};
}

// Walks `after` only, so a tag that has disappeared since `before` is not reported.
std::vector<std::string> UnlistedTagChanges(const ImageTags& before, const ImageTags& after,
                                            const std::vector<std::string>& listed) {
  std::vector<std::string> changed;
  for (const auto& [tag, id] : after) {
    if (auto was = before.find(tag); was != before.end() && was->second == id) continue;
    // Listed references go through ListedTag first, because they may be written differently from
    // the engine's tags.
    if (std::ranges::none_of(listed, [&](const auto& reference) { return runtime::ListedTag(reference) == tag; }))
      changed.push_back(base::EscapeControl(tag));
  }
  return changed;
}

// Asks by image ID, not by tag, so a tag that now names something else is not counted as gone.
std::expected<ImageTags, base::Error> TagsWithoutImage(Installer& installer, const ImageTags& tags) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto engine = installer.Client->GetClient();
  ImageTags gone;
  for (const auto& [reference, id] : tags) {
    auto image = runtime::InspectImage(*engine, id);
    if (!image) return std::unexpected(image.error());
    if (!*image) gone[reference] = id;
  }
  return gone;
}

}  // namespace vek::actions
