/*
 * Turns the browser catalogue from JSON into typed structs and back. NewBrowsers hands each family
 * to decodeFamily, which decodes its versions through decodeBrowser; the first error found stops
 * the whole decode, so a caller never receives a partial catalogue. GetString rebuilds the JSON
 * through encodeFamily, and GetAllImages walks the same maps.
 */
#include "vek/deploy/browsers.hpp"

#include <strings.h>

#include <cmath>

namespace vek::deploy {
namespace {

using ordered = nlohmann::ordered_json;

// An absent or null key gives an empty string, while a value of another type is an error. A port
// written as the number 4444 is therefore refused, and "4444" is accepted.
std::expected<std::string, base::Error> text(const Values& table, const std::string& key) {
  const Values* v = FindKey(table, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(DecodeError(*v, key, "string"));
  return v->get<std::string>();
}

std::expected<Browser, base::Error> decodeBrowser(const Values& v) {
  if (!v.is_object()) return std::unexpected(base::Error("json: a browser version must be an object"));
  Browser b;
  // Copied as it stands, without a type check, which is why GetAllImages has to handle an image
  // that is not text.
  if (const Values* image = FindKey(v, "image")) b.Image = *image;
  auto port = text(v, "port");
  auto path = text(v, "path");
  auto mem = text(v, "mem");
  auto cpu = text(v, "cpu");
  // The four results are checked together before any is dereferenced; with several bad fields, the
  // first in this order is reported.
  for (auto* field : {&port, &path, &mem, &cpu})
    if (!*field) return std::unexpected(field->error());
  b.Port = *port, b.Path = *path, b.Mem = *mem, b.Cpu = *cpu;
  if (const Values* tmpfs = FindKey(v, "tmpfs"); tmpfs && !tmpfs->is_null()) {
    if (!tmpfs->is_object()) return std::unexpected(base::Error("json: tmpfs must be an object"));
    for (const auto& [mount, options] : tmpfs->items()) {
      if (!options.is_string()) return std::unexpected(base::Error("json: tmpfs options must be text"));
      b.Tmpfs[mount] = options.get<std::string>();
    }
  }
  if (const Values* shm = FindKey(v, "shmSize"); shm && !shm->is_null()) {
    // Parsed numbers are doubles, so a whole number is recognised by having no fraction:
    // 268435456.0 passes and 1.5 is refused.
    if (!shm->is_number() || std::trunc(shm->get<double>()) != shm->get<double>())
      return std::unexpected(base::Error("json: shmSize must be an integer"));
    b.ShmSize = static_cast<std::int64_t>(shm->get<double>());
  }
  return b;
}

std::expected<BrowserFamily, base::Error> decodeFamily(const Values* v) {
  BrowserFamily family;
  // A family missing from the catalogue is not an error: it comes back with no default and no
  // versions.
  if (v == nullptr || v->is_null()) return family;
  if (!v->is_object()) return std::unexpected(base::Error("json: a browser must be an object"));
  auto def = text(*v, "default");
  if (!def) return std::unexpected(def.error());
  family.Default = *def;
  if (const Values* versions = FindKey(*v, "versions"); versions && !versions->is_null()) {
    if (!versions->is_object()) return std::unexpected(base::Error("json: versions must be an object"));
    for (const auto& [version, browser] : versions->items()) {
      auto decoded = decodeBrowser(browser);
      if (!decoded) return std::unexpected(decoded.error());
      family.Versions[version] = std::move(*decoded);
    }
  }
  return family;
}

// Uses the ordered JSON type so that fields keep the order in which they are assigned here;
// reordering the assignments changes the output. Versions follow the map's text order, so "100.0"
// comes before "99.0".
ordered encodeFamily(const BrowserFamily& family) {
  ordered out = ordered::object();
  out["default"] = family.Default;
  ordered versions = ordered::object();
  for (const auto& [version, b] : family.Versions) {
    ordered e = ordered::object();
    e["image"] = b.Image;
    e["port"] = b.Port;
    e["path"] = b.Path;
    if (!b.Tmpfs.empty()) e["tmpfs"] = b.Tmpfs;
    // ShmSize is an integer by now, so it is written as 268435456 and not 268435456.0.
    if (b.ShmSize != 0) e["shmSize"] = b.ShmSize;
    if (!b.Mem.empty()) e["mem"] = b.Mem;
    if (!b.Cpu.empty()) e["cpu"] = b.Cpu;
    versions[version] = std::move(e);
  }
  out["versions"] = std::move(versions);
  return out;
}

}  // namespace

std::expected<Browsers, base::Error> NewBrowsers(std::string_view json) {
  auto tree = ParseJSON(json);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->is_object()) return std::unexpected(base::Error("json: the catalogue must be an object"));
  Browsers browsers;
  auto firefox = decodeFamily(FindKey(*tree, "firefox"));
  if (!firefox) return std::unexpected(firefox.error());
  auto chrome = decodeFamily(FindKey(*tree, "chrome"));
  if (!chrome) return std::unexpected(chrome.error());
  browsers.Firefox = std::move(*firefox);
  browsers.Chrome = std::move(*chrome);
  return browsers;
}

std::string Browsers::GetString() const {
  ordered out = ordered::object();
  out["firefox"] = encodeFamily(Firefox);
  out["chrome"] = encodeFamily(Chrome);
  try {
    // The strict handler throws on text that is not valid UTF-8, and the catch turns that into the
    // empty result.
    return out.dump(-1, ' ', false, ordered::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::vector<std::string> Browsers::GetAllImages() const {
  std::vector<std::string> images;
  // Images used by several versions are repeated, since nothing here removes duplicates. An image
  // that is not text is given as its JSON form.
  for (const auto* family : {&Firefox, &Chrome})
    for (const auto& [version, b] : family->Versions)
      images.push_back(b.Image.is_string() ? b.Image.get<std::string>() : b.Image.dump());
  return images;
}

}  // namespace vek::deploy
