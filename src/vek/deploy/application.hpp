#pragma once
// The deployment bundle in memory: the values tree, the .env template, the compose document
// and the browser catalogue, loaded from the built-in files.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/browsers.hpp"
#include "vek/deploy/values.hpp"

namespace vek::deploy {

// The built-in bundle files.
inline constexpr const char* kEnvFile = "compose/.env";
inline constexpr const char* kComposeFile = "compose/docker-compose.yaml";
inline constexpr const char* kValuesFile = "compose/values.yaml";
inline constexpr const char* kBrowsersFile = "compose/browsers.json";
const std::vector<std::string>& Files();

// The namespace of every label key the checkpoint's objects carry.
inline constexpr const char* kLabelPrefix = "example.vek-monitoring/";
inline constexpr const char* kPartOf = "vek-checkpoint";

struct Application {
  deploy::Values Values = EmptyTable();
  std::string Env;
  std::string Compose;
  std::shared_ptr<deploy::Browsers> Browsers = std::make_shared<deploy::Browsers>();

  // Loads every part; a part that cannot be loaded stays empty (the failure is dropped).
  std::expected<void, base::Error> LoadValues();
  std::expected<std::string, base::Error> LoadEnv() const;
  std::expected<std::string, base::Error> LoadCompose() const;
  std::expected<deploy::Browsers, base::Error> LoadBrowsers() const;
};

Application NewApp();

// Parses the built-in values file into `target` ("read file errror %v", "parsing file error %v").
std::expected<void, base::Error> parseYaml(deploy::Values& target);

}  // namespace vek::deploy
