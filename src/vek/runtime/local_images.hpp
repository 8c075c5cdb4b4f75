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

}  // namespace vek::runtime
