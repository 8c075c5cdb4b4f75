/*
 * Collects image references by walking the top-level sections of a deployment's values, and
 * appends the browsers' images to such a list. Parts that are absent or of the wrong type become
 * empty text instead of an error.
 */
#include "vek/runtime/inventory.hpp"

#include <charconv>
#include <cmath>

namespace vek::runtime {

std::string TagText(const deploy::Values& tag) {
  if (tag.is_string()) return tag.get<std::string>();
  if (tag.is_number_integer()) return tag.dump();
  // Fixed notation gives the shortest digits that read back as the same number, so 3.0 becomes "3"
  // and 1.20 becomes "1.2"; a tag whose zeros matter must be a string.
  if (tag.is_number_float()) {
    double d = tag.get<double>();
    if (!std::isfinite(d)) return {};
    // The largest double needs 309 digits in fixed notation, so the buffer has room to spare.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  return {};
}

std::vector<std::string> GetImages(const deploy::Values& val, const service::Agents*) {
  std::string registry;
  std::vector<std::string> images;
  if (!val.is_object()) return images;
  for (const auto& [key, section] : val.items()) {
    if (key == "global" && section.is_object() && section.contains("registry") && section["registry"].is_string())
      registry = section["registry"].get<std::string>();
    if (!section.is_object()) continue;
    if (auto profiles = section.find("profiles"); profiles != section.end() && profiles->is_array()) {
      bool hidden = false;
      for (const auto& p : *profiles) hidden |= p.is_string() && p.get<std::string>() == "public-non";
      if (hidden) continue;
    }
    auto image = section.find("image");
    if (image == section.end() || !image->is_object()) continue;
    std::string name =
        image->contains("name") && (*image)["name"].is_string() ? (*image)["name"].get<std::string>() : "";
    std::string tag = image->contains("tag") ? TagText((*image)["tag"]) : "";
    images.push_back(name + ":" + tag);
  }
  // The registry is put in front only now, because sections visited before "global" were collected
  // without knowing it.
  for (auto& image : images) image = registry + "/" + image;
  return images;
}

std::vector<std::string> AppendBrowserImages(const deploy::Browsers& browsers, std::vector<std::string> images) {
  for (auto& image : browsers.GetAllImages()) images.push_back(std::move(image));
  return images;
}

}  // namespace vek::runtime
