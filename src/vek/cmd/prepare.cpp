#include "vek/cmd/prepare.hpp"

#include <future>

#include "vek/actions/deployer.hpp"
#include "vek/base/exit.hpp"
#include "vek/base/process.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/print_error.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/translator/translator.hpp"

namespace vek::cmd {

void selectLanguage(terminal::UI& ui, actions::Installer& installer) { selectLanguage(ui, installer, settings().Lang); }

void selectLanguage(terminal::UI& ui, actions::Installer& installer, std::string key) {
  // Nobody to ask in a script, a pipe or a unit: English, without a question.
  if (key.empty() && !ui.Interactive()) key = "en";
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
  ui.SetLocalizer(translator::InitTranslator({key}).GetLocalizer(key));
  installer.Lang = key;
}

void fail(terminal::UI& ui, const base::Error& error) {
  printError(ui, error);
  throw base::Exit{1};
}

void commonPreparation(terminal::UI& ui, actions::Installer& installer, const base::Env& env, Preparation preparation) {
  // The compose check is the slowest step of the preparation (the docker client asks the
  // plugin for its metadata first): it runs while the steps before it do their work, and its
  // answer is taken at its place in the order, so the operator sees the same lines.
  auto composeAnswer = std::async(std::launch::async, [&env] {
    return base::CapturedRunner(env)({"docker", "compose"});
  });
  selectLanguage(ui, installer);
  ui.Output("");
  ui.Output("init", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("preparingUI", terminal::WithSuccessStyle());

  auto [out, err] = ui.OutputWriters();
  actions::InitSeams seams{env, base::SystemHostSources(), out};
  seams.ReadOnly = preparation.ReadOnly;
  seams.UnreadableCacheAllowed = preparation.UnreadableCacheAllowed;
  seams.MakesFolders = preparation.MakesCheckpointFiles;
  seams.EngineLimits = preparation.EngineLimits;
  if (auto ready = installer.Init(settings(), std::move(seams)); !ready) {
    if (preparation.CannotStart) throw base::Exit{preparation.CannotStart(ready.error())};
    fail(ui, ready.error());
  }
  ui.Output("loadConfiguration", terminal::WithSuccessStyle());
  ui.Output("loadCache", terminal::WithSuccessStyle());
  // A first run creates the file with the empty record.
  if (!preparation.ReadOnly && preparation.MakesCheckpointFiles) std::ignore = installer.Cache->Create();

  // `check`, `status` and `doctor` look at the engine themselves and say what they found.
  if (!preparation.EngineChecks) return;
  ui.Output("runBasicSanityChecks", terminal::WithHeaderStyle());
  ui.Output("");
  if (!runtime::IsSupportedKernel(installer.Host.Kernel)) {
    ui.Output("Kernel %s is not supported", installer.Host.Kernel, terminal::WithErrorStyle());
    throw base::Exit{1};
  }
  ui.Output("kernelType", terminal::WithSuccessStyle());
  // Only the Docker engine has a client; without one the version check cannot pass.
  if (!installer.Client) {
    ui.Output("dockerVersionCheck", terminal::WithErrorStyle());
    fail(ui, base::Error(installer.ClientError));
  }
  if (auto versions = runtime::CheckVersions(*installer.Client->GetClient(), *installer.Configuration); !versions) {
    ui.Output("dockerVersionCheck", terminal::WithErrorStyle());
    fail(ui, versions.error());
  }
  ui.Output("dockerVersionCheck", terminal::WithSuccessStyle());
  if (auto compose =
          runtime::CheckDockerComposeCommand([&](const std::vector<std::string>&) { return composeAnswer.get(); });
      !compose) {
    ui.Output("dockerComposeCommand", terminal::WithErrorStyle());
    fail(ui, compose.error());
  }
  ui.Output("dockerComposeCommand", terminal::WithSuccessStyle());
  if (const char* line = installer.Deploy->HostCheckKey()) {
    if (auto ready = installer.Deploy->CheckHost(installer); !ready) {
      ui.Output(line, terminal::WithErrorStyle());
      fail(ui, ready.error());
    }
    ui.Output(line, terminal::WithSuccessStyle());
  }
}

}  // namespace vek::cmd
