#pragma once
// The images the engine already has.

#include <expected>
#include <map>
#include <string>

#include "vek/base/error.hpp"
#include "vek/runtime/engine_api.hpp"

namespace vek::runtime {

// Every repository tag of every local image, as key and value (untagged images are left out).
// Fails with the engine's error, or when its answer is not the documented list.
std::expected<std::map<std::string, std::string>, base::Error> GetImageList(Deadline ctx, const EngineAPI& client);
// Every repository tag of every local image, each with the ID of the image it names.
std::expected<std::map<std::string, std::string>, base::Error> TaggedImages(Deadline ctx, const EngineAPI& client);
// A reference as the engine lists it among an image's tags: Docker Hub's names short
// ("docker.io/library/alpine:3" is "alpine:3"), a reference without a tag with ":latest".
std::string ListedTag(std::string reference);

}  // namespace vek::runtime
