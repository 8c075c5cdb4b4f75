#include "vek/actions/bundle_manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vek/base/sha256.hpp"
#include "vek/deploy/values.hpp"

namespace vek::actions {
namespace {

bool isHex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An archive's name as the manifest may give it: a plain name inside the folder.
bool plainName(const std::string& name) {
  return !name.empty() && name != kBundleManifestName && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::expected<std::string, base::Error> text(const nlohmann::json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j[key].is_string())
    return std::unexpected(base::Error(fmt::format("{} has no text \"{}\"", where, key)));
  return j[key].get<std::string>();
}

}  // namespace

std::string ManifestText(const BundleManifest& manifest) {
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  for (const auto& image : manifest.Images)
    images.push_back(
        {{"reference", image.Reference}, {"id", image.ID}, {"digest", image.Digest}, {"size", image.Size}});
  nlohmann::ordered_json j = {
      {"format", manifest.Format},
      {"installer", manifest.Installer},
      {"checkpoint", manifest.Checkpoint},
      {"archive",
       {{"file", manifest.Archive.File}, {"size", manifest.Archive.Size}, {"sha256", manifest.Archive.SHA256}}},
      {"images", images},
      {"values", manifest.Values}};
  return j.dump(2) + "\n";
}

namespace {

std::expected<std::uint64_t, base::Error> size(const nlohmann::json& j, const std::string& where) {
  if (!j.contains("size") || !j["size"].is_number_unsigned())
    return std::unexpected(base::Error(where + " has no size"));
  return j["size"].get<std::uint64_t>();
}

std::expected<BundleArchive, base::Error> parseArchive(const nlohmann::json& j) {
  if (!j.contains("archive") || !j["archive"].is_object()) return std::unexpected(base::Error("it names no archive"));
  const auto& entry = j["archive"];
  BundleArchive archive;
  for (auto [key, field] : {std::pair{"file", &archive.File}, std::pair{"sha256", &archive.SHA256}}) {
    auto value = text(entry, key, "its archive");
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  auto bytes = size(entry, "its archive");
  if (!bytes) return std::unexpected(bytes.error());
  archive.Size = *bytes;
  if (!isHex(archive.SHA256, 64))
    return std::unexpected(base::Error(fmt::format("its archive has the SHA-256 \"{}\"", archive.SHA256)));
  if (!plainName(archive.File))
    return std::unexpected(
        base::Error(fmt::format("its archive is the file \"{}\", which is not a file of the folder", archive.File)));
  return archive;
}

std::expected<BundleImage, base::Error> parseImage(const nlohmann::json& entry, const std::string& where) {
  if (!entry.is_object()) return std::unexpected(base::Error(where + " is no JSON object"));
  BundleImage image;
  for (auto [key, field] :
       {std::pair{"reference", &image.Reference}, std::pair{"id", &image.ID}, std::pair{"digest", &image.Digest}}) {
    auto value = text(entry, key, where);
    if (!value) return std::unexpected(value.error());
    if (base::EscapeControl(*value) != *value)
      return std::unexpected(base::Error(fmt::format("{} has a control character in its {}", where, key)));
    *field = *value;
  }
  auto bytes = size(entry, where);
  if (!bytes) return std::unexpected(bytes.error());
  image.Size = *bytes;
  if (image.Reference.empty()) return std::unexpected(base::Error(where + " has an empty reference"));
  if (!base::DigestHex(image.ID))
    return std::unexpected(base::Error(fmt::format("{} has the image ID \"{}\"", where, image.ID)));
  return image;
}

}  // namespace

std::expected<BundleManifest, base::Error> ParseBundleManifest(std::string_view textIn) {
  auto j = nlohmann::json::parse(textIn, nullptr, false);
  if (!j.is_object()) return std::unexpected(base::Error("it is no JSON object"));
  BundleManifest m;
  if (!j.contains("format") || !j["format"].is_number_integer() || j["format"].get<int>() != kBundleFormat)
    return std::unexpected(
        base::Error(fmt::format("its format is not {}, the one this installer reads", kBundleFormat)));
  auto installer = text(j, "installer", "it");
  if (!installer) return std::unexpected(installer.error());
  auto checkpoint = text(j, "checkpoint", "it");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  for (const auto& [key, value] : {std::pair{"installer", *installer}, std::pair{"checkpoint", *checkpoint}})
    if (base::EscapeControl(value) != value)
      return std::unexpected(base::Error(fmt::format("it has a control character in its \"{}\"", key)));
  m.Installer = *installer;
  m.Checkpoint = *checkpoint;
  auto archive = parseArchive(j);
  if (!archive) return std::unexpected(archive.error());
  m.Archive = std::move(*archive);
  if (!j.contains("images") || !j["images"].is_array() || j["images"].empty())
    return std::unexpected(base::Error("it lists no images"));
  std::set<std::string> references;
  for (const auto& entry : j["images"]) {
    auto image = parseImage(entry, fmt::format("its image {}", m.Images.size() + 1));
    if (!image) return std::unexpected(image.error());
    if (!references.insert(image->Reference).second)
      return std::unexpected(base::Error(fmt::format("it lists {} twice", image->Reference)));
    m.Images.push_back(std::move(*image));
  }
  if (!j.contains("values") || !j["values"].is_object()) return std::unexpected(base::Error("it has no values"));
  // Everything after this walks the tree recursively.
  if (auto fits = deploy::CheckDepth(j["values"]); !fits)
    return std::unexpected(base::Error("its values: " + fits.error().Text()));
  m.Values = j["values"];
  return m;
}

}  // namespace vek::actions
