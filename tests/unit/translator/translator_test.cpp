#include "vek/translator/translator.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "vek/base/assets.hpp"

namespace vek::translator {
namespace {

// Lists the plain verbs in order of appearance, so "%s of %d" gives {"%s", "%d"}; verbs with a
// width or flags are not seen.
std::vector<std::string> placeholders(const std::string& text) {
  std::vector<std::string> found;
  std::regex verb("%[svdq]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), verb); it != std::sregex_iterator(); ++it)
    found.push_back(it->str());
  return found;
}

// Uses EXPECT because ASSERT needs a void function; after a failure the caller gets an empty
// catalogue and its own size checks fail too.
Catalogue load(const std::string& file) {
  auto data = base::Asset("translates/" + file);
  EXPECT_TRUE(data) << file;
  auto catalogue = Unmarshal(data.value_or(""));
  EXPECT_TRUE(catalogue) << file;
  return catalogue.value_or(Catalogue{});
}

TEST(Catalogues, TranslationsCoverEveryKeyWithThePlaceholdersInOrder) {
  Catalogue en = load("en.yaml");
  ASSERT_EQ(en.size(), 159u);
  for (std::string file : {"es.yaml", "fr.yaml", "pt_BR.yaml"}) {
    SCOPED_TRACE(file);
    Catalogue other = load(file);
    EXPECT_EQ(other.size(), en.size() - 1);
    EXPECT_FALSE(other.contains("doYouWantToContinue"));  // English only
    for (const auto& [key, text] : en) {
      if (key == "doYouWantToContinue") continue;
      ASSERT_TRUE(other.contains(key)) << key;
      EXPECT_EQ(placeholders(other.at(key)), placeholders(text)) << key;
    }
  }
  EXPECT_NE(load("es.yaml").at("doYouActivate").find("(S/N)"), std::string::npos);
  EXPECT_NE(load("pt_BR.yaml").at("doYouActivate").find("(S/N)"), std::string::npos);
  EXPECT_NE(load("fr.yaml").at("doYouActivate").find("(O/N)"), std::string::npos);
}

TEST(Catalogues, PseudoLocalisedCopyFramesEveryEnglishText) {
  Catalogue en = load("en.yaml");
  Catalogue cz = load("cz.yaml");
  EXPECT_EQ(cz.size(), en.size() - 1);
  // Matches texts such as "Š Initialization ý[[AB12C]]"; the captured middle must equal the
  // English text exactly.
  std::regex frame("\u0160 (.*) \u00fd\\[\\[[A-Z0-9]{5}\\]\\]");
  for (const auto& [key, text] : cz) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, frame)) << key;
    EXPECT_EQ(m[1].str(), en.at(key)) << key;
  }
  EXPECT_EQ(base::Asset("translates/cz.yaml")->substr(0, 1), "#");
}

TEST(Localizer, ChosenThenEnglishThenTheKey) {
  Translator t = InitTranslator();
  EXPECT_EQ(t.bundle->Catalogues.size(), 4u);  // cz.yaml is never loaded
  // The rows walk the fallback: "pt" is served by pt_BR, "de" has no catalogue and gets English,
  // the English-only key gives English under "es", and a text that is no key comes back as it is.
  struct Case {
    const char* lang;
    const char* key;
    const char* want;
  } cases[] = {
      {"es", "kernelType", "Comprobando la versi\u00f3n del kernel"},
      {"es", "doYouWantToContinue", "Do you want to continue? (Y/N)"},
      {"fr", "init", "Initialisation"},
      {"pt", "init", "Inicializa\u00e7\u00e3o"},
      {"en", "init", "Initialization"},
      {"de", "init", "Initialization"},
      {"es", "Downloading docker images to your local environment",
       "Downloading docker images to your local environment"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.GetLocalizer(c.lang)->Lookup(c.key), c.want) << c.lang << " " << c.key;
  // A run loads its own language and English only, with the same answers.
  for (const auto& c : cases)
    EXPECT_EQ(InitTranslator({c.lang}).GetLocalizer(c.lang)->Lookup(c.key), c.want) << c.lang << " " << c.key;
  // Two catalogues: French and the English fallback.
  EXPECT_EQ(InitTranslator({"fr"}).bundle->Catalogues.size(), 2u);
}

}  // namespace
}  // namespace vek::translator
