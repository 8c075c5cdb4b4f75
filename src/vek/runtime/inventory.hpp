#pragma once
// The image references a deployment needs, and the images the engine already has.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/browsers.hpp"
#include "vek/deploy/values.hpp"
#include "vek/runtime/engine_api.hpp"
#include "vek/service/api.hpp"

namespace vek::runtime {

// "<registry>/<name>:<tag>" for every top-level section with an image table, except those
// whose profiles hold "public-non". Tags: texts as they are, numbers in plain decimal.
std::vector<std::string> GetImages(const deploy::Values& val, const service::Agents* agents = nullptr);
std::vector<std::string> AppendBrowserImages(const deploy::Browsers& browsers, std::vector<std::string> images);
// Every local image's first repository tag, as key and value.
std::expected<std::map<std::string, std::string>, base::Error> GetImageList(Deadline ctx, const EngineAPI& client);

// An image tag as the inventory prints it: no exponent, no fraction when integral.
std::string TagText(const deploy::Values& tag);

}  // namespace vek::runtime
