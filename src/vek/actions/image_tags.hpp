#pragma once
// The tags a change points at other images (a bundle's load moves a tag to an image rebuilt under
// it; a rollback moves it back), kept on record before they move, so that going back to the
// values that ran before also goes back to the images they ran.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/error.hpp"

namespace vek::actions {

// Tags with the image each names: reference → "sha256:...".
using ImageTags = std::map<std::string, std::string>;

// The tags of `target` that name another image on the engine now than the one `target` gives,
// each with the image it names now ("" when the engine has no image by that name).
std::expected<ImageTags, base::Error> TagsElsewhere(Installer& installer, const ImageTags& target);

// Puts on record, before any of `before` moves, the image each tag names now (Cache::Retagged;
// a tag already there keeps the image first recorded: the one the values in force ran), and
// `what` as the change under way. Nothing is written when `before` is empty.
std::expected<void, base::Error> RecordTagsBefore(Installer& installer, const ImageTags& before,
                                                  const std::string& what);

// Points each tag of `tags` at its image (one that names it already is left as it is). An image
// the engine no longer has is the error, naming the tag; the tags before it have moved.
std::expected<void, base::Error> PointTags(Installer& installer, const ImageTags& tags);

// The tags of `after` (the engine's tags once a load is done) that differ from `before` (new, or
// naming another image) and are none of `listed` (references, in whatever form), control
// characters escaped: what a load brought that it was not to.
std::vector<std::string> UnlistedTagChanges(const ImageTags& before, const ImageTags& after,
                                            const std::vector<std::string>& listed);

// The tags of `tags` whose image the engine no longer has, each with that image.
std::expected<ImageTags, base::Error> TagsWithoutImage(Installer& installer, const ImageTags& tags);

}  // namespace vek::actions
