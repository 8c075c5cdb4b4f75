#pragma once
// The built-in message catalogues and the lookup of a message key in the chosen language:
// the chosen language's catalogue, then English, then the key itself.

#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek/base/arg.hpp"
#include "vek/base/error.hpp"

namespace vek::translator {

struct Lang {
  std::string Key;   // what --lang takes
  std::string Name;  // shown in the language list
  std::string File;  // catalogue under "translates/"
};

// The language table, key to display name.
const std::vector<Lang>& Langs();
// The catalogue files built into the program, "cz.yaml" (pseudo-localised, never loaded) included.
const std::vector<std::string>& Files();

using Catalogue = std::map<std::string, std::string, std::less<>>;

// The loaded catalogues by language tag ("en", "es", "fr", "pt-BR"); English is the default.
struct Bundle {
  std::string DefaultTag = "en";
  std::map<std::string, Catalogue> Catalogues;
};

// A bundle with the preferred languages [chosen, "en"].
class Localizer {
 public:
  Localizer(std::shared_ptr<const Bundle> bundle, std::vector<std::string> languages);

  // The text for `key`: the matched catalogue, then English, then `key`.
  std::string Lookup(std::string_view key) const;
  // The tag of the catalogue the preferred languages matched.
  const std::string& MatchedTag() const { return matched_; }

 private:
  std::shared_ptr<const Bundle> bundle_;
  std::vector<std::string> languages_;
  std::string matched_;
};

struct Translator {
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<const Localizer> GetLocalizer(const std::string& lang) const;
};

// Loads every catalogue of Langs, or with `only` those of its languages and English (a run
// needs no more); a catalogue that fails to load is skipped silently.
Translator InitTranslator(const std::vector<std::string>& only = {});

// The English text of `key` with its values, for the log and for JSON that scripts read.
std::string English(std::string_view key, std::span<const base::Arg> args);

// A catalogue file: one mapping of key to text.
std::expected<Catalogue, base::Error> Unmarshal(std::string_view yaml);

}  // namespace vek::translator
