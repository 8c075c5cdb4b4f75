#pragma once
// The image references a deployment needs, read from its values.

#include <string>
#include <vector>

#include "vek/deploy/browsers.hpp"
#include "vek/deploy/values.hpp"
#include "vek/service/api.hpp"

namespace vek::runtime {

// "<registry>/<name>:<tag>" for every top-level section with an image table, except those
// whose profiles hold "public-non". Tags: texts as they are, numbers in plain decimal.
std::vector<std::string> GetImages(const deploy::Values& val, const service::Agents* agents = nullptr);
std::vector<std::string> AppendBrowserImages(const deploy::Browsers& browsers, std::vector<std::string> images);

// An image tag as the inventory prints it: no exponent, no fraction when integral.
std::string TagText(const deploy::Values& tag);

}  // namespace vek::runtime
