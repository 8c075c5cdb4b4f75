/*
 * Loads YAML message catalogues and resolves keys against them. InitTranslator fills one Bundle,
 * GetLocalizer hands it to a Localizer whose constructor settles the language once, and Lookup
 * then searches with that choice. Nothing here changes the bundle after InitTranslator returns, so
 * localizers share it without copying.
 */
#include "vek/translator/translator.hpp"

#include <yaml-cpp/yaml.h>

#include "vek/base/assets.hpp"
#include "vek/base/format.hpp"

namespace vek::translator {
namespace {

// "pt_BR.yaml" -> "pt-BR": the language of a catalogue is its file name.
std::string tagOfFile(const std::string& file) {
  std::string tag = file.substr(0, file.find('.'));
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::string baseLanguage(const std::string& tag) { return tag.substr(0, tag.find('-')); }

}  // namespace

const std::vector<Lang>& Langs() {
  static const std::vector<Lang> langs = {
      {"en", "English", "en.yaml"},
      {"es", "Espa\u0148ol", "es.yaml"},
      {"fr", "Fran\u00e7ais", "fr.yaml"},
      {"pt", "Portugu\u00eas", "pt_BR.yaml"},
  };
  return langs;
}

const std::vector<std::string>& Files() {
  static const std::vector<std::string> files = {"en.yaml", "es.yaml", "fr.yaml", "pt_BR.yaml", "cz.yaml"};
  return files;
}

// Parsing is all or nothing: a value that is itself a list or mapping makes as<std::string>()
// throw, and the catch turns that into a failure of the whole catalogue. An empty text is no
// mapping and fails as well.
std::expected<Catalogue, base::Error> Unmarshal(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) return std::unexpected(base::Error("catalogue is not a mapping"));
    Catalogue catalogue;
    for (const auto& entry : root) catalogue[entry.first.as<std::string>()] = entry.second.as<std::string>();
    return catalogue;
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(std::string("parse catalogue: ") + e.what()));
  }
}

Translator InitTranslator(const std::vector<std::string>& only) {
  auto bundle = std::make_shared<Bundle>();
  // The part before the hyphen is what counts, so "pt" selects "pt-BR". English passes whatever
  // was asked for, because Lookup falls back on it.
  auto wanted = [&](const std::string& tag) {
    if (only.empty() || baseLanguage(tag) == "en") return true;
    for (const auto& lang : only)
      if (baseLanguage(lang) == baseLanguage(tag)) return true;
    return false;
  };
  for (const auto& lang : Langs()) {
    if (!wanted(tagOfFile(lang.File))) continue;
    auto data = base::Asset("translates/" + lang.File);
    if (!data) continue;
    auto catalogue = Unmarshal(*data);
    if (!catalogue) continue;
    bundle->Catalogues[tagOfFile(lang.File)] = std::move(*catalogue);
  }
  return Translator{bundle};
}

std::shared_ptr<const Localizer> Translator::GetLocalizer(const std::string& lang) const {
  return std::make_shared<const Localizer>(bundle, std::vector<std::string>{lang, "en"});
}

// matched_ reads the member bundle_, since the parameter has been moved from by then; this needs
// bundle_ declared before matched_ and a bundle that is not null. If no language matches, the
// default tag stays.
Localizer::Localizer(std::shared_ptr<const Bundle> bundle, std::vector<std::string> languages)
    : bundle_(std::move(bundle)), languages_(std::move(languages)), matched_(bundle_->DefaultTag) {
  // The first preferred language whose base language has a catalogue wins ("pt" -> "pt-BR").
  for (const auto& wanted : languages_) {
    // Langs has one catalogue for each base language, so the first hit in the map's order is the
    // only one.
    for (const auto& [tag, catalogue] : bundle_->Catalogues) {
      if (tag == wanted || baseLanguage(tag) == baseLanguage(wanted)) {
        matched_ = tag;
        return;
      }
    }
  }
}

std::string Localizer::Lookup(std::string_view key) const {
  // When English itself was matched, the second pass repeats the first and changes nothing.
  for (const std::string& tag : {matched_, bundle_->DefaultTag}) {
    auto catalogue = bundle_->Catalogues.find(tag);
    if (catalogue == bundle_->Catalogues.end()) continue;
    if (auto text = catalogue->second.find(key); text != catalogue->second.end()) return text->second;
  }
  return std::string(key);
}

std::string English(std::string_view key, std::span<const base::Arg> args) {
  // Built once, at the first call, and independent of the language the operator chose.
  static const auto localizer = InitTranslator({"en"}).GetLocalizer("en");
  return base::Sprintf(localizer ? localizer->Lookup(key) : std::string(key), args);
}

}  // namespace vek::translator
