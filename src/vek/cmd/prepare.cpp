#include "vek/cmd/prepare.hpp"

#include "vek/cmd/environment.hpp"
#include "vek/translator/translator.hpp"

namespace vek::cmd {

void selectLanguage(terminal::UI& ui, actions::Installer& installer) {
  selectLanguage(ui, installer, settings().Lang);
}

void selectLanguage(terminal::UI& ui, actions::Installer& installer, std::string key) {
  if (key.empty()) {
    ui.Output("Chose locale ...\n", terminal::WithHeaderStyle());
    for (const auto& lang : translator::Langs()) {
      if (lang.Key == "en")
        ui.Output("%s - %s", lang.Key, lang.Name, terminal::WithLibraryStyle());
      else
        ui.Output(" %s - %s", lang.Key, lang.Name, terminal::WithInfoStyle());
    }
    // A failed read counts as an empty answer, which falls back to English below.
    key = ui.Input(terminal::Input{"\nChose locale by key:", "info", false}).value_or("");
  }
  bool known = false;
  for (const auto& lang : translator::Langs()) known |= lang.Key == key;
  if (!known) key = "en";
  ui.SetLocalizer(translator::InitTranslator().GetLocalizer(key));
  installer.Lang = key;
}

void commonPreparation(terminal::UI& ui, actions::Installer& installer, const std::vector<std::string>& rawArgs) {
  if (!rawArgs.empty() && rawArgs.front() == "version") return;
  selectLanguage(ui, installer);
  ui.Output("");
  ui.Output("init", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("preparingUI", terminal::WithSuccessStyle());
}

}  // namespace vek::cmd
