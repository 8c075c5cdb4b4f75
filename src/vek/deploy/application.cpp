/*
 * Loads the built-in bundle files into an Application. Text travels from readBuiltIn through the
 * Load methods, and the values and browser files are also parsed on the way. Those steps report
 * errors, but LoadValues replaces a failed part with an empty one, so NewApp returns an object
 * even when a file is missing or malformed.
 */
#include "vek/deploy/application.hpp"

#include <fmt/format.h>

#include "vek/base/assets.hpp"

namespace vek::deploy {
namespace {

// "errror" is how the message has always been spelled.
std::expected<std::string, base::Error> readBuiltIn(const std::string& name) {
  auto data = base::Asset(name);
  if (!data) return std::unexpected(base::Error(fmt::format("read file errror open {}: file does not exist", name)));
  return std::string(*data);
}

}  // namespace

const std::vector<std::string>& Files() {
  // Built on the first call and kept for the life of the process, so callers may hold the
  // reference.
  static const std::vector<std::string> files = {kEnvFile, kComposeFile, kValuesFile, kBrowsersFile};
  return files;
}

std::expected<void, base::Error> parseYaml(deploy::Values& target) {
  auto text = readBuiltIn(kValuesFile);
  if (!text) return std::unexpected(text.error());
  auto tree = ParseYAML(*text);
  if (!tree) return std::unexpected(base::Error(fmt::format("parsing file error {}", tree.error().Text())));
  target = std::move(*tree);
  return {};
}

std::expected<void, base::Error> Application::LoadValues() {
  // Inside Application the name Values means the member, hence the qualified type. parseYaml
  // assigns its target only on success, so a failure leaves this empty table.
  deploy::Values tree = EmptyTable();
  std::ignore = parseYaml(tree);
  Values = std::move(tree);
  Env = LoadEnv().value_or("");
  Compose = LoadCompose().value_or("");
  Browsers = std::make_shared<deploy::Browsers>(LoadBrowsers().value_or(deploy::Browsers{}));
  return {};
}

std::expected<std::string, base::Error> Application::LoadEnv() const { return readBuiltIn(kEnvFile); }

std::expected<std::string, base::Error> Application::LoadCompose() const { return readBuiltIn(kComposeFile); }

std::expected<deploy::Browsers, base::Error> Application::LoadBrowsers() const {
  auto text = readBuiltIn(kBrowsersFile);
  if (!text) return std::unexpected(text.error());
  auto browsers = NewBrowsers(*text);
  if (!browsers) return std::unexpected(base::Error(fmt::format("parsing file error {}", browsers.error().Text())));
  return browsers;
}

Application NewApp() {
  Application app;
  std::ignore = app.LoadValues();
  return app;
}

}  // namespace vek::deploy
