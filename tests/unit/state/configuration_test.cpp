/*
 * Pins what the settings hold with no input, which environment variables replace them, and how
 * YAML text fills them. The first two tests go through NewConfig and Load with an Env they build
 * themselves, while the third calls parseYamlText directly on a plain Configuration. Every setting
 * compared here is text, even where it looks like a number or a boolean.
 */
#include "vek/state/configuration.hpp"

#include <gtest/gtest.h>

namespace vek::state {
namespace {

TEST(Configuration, BuiltInValuesWithNumbersAsText) {
  auto c = NewConfig();
  ASSERT_TRUE(c->Load(base::Env()));
  EXPECT_EQ(c->General->VEKURL.rfind("https://", 0), 0u);
  EXPECT_EQ(c->General->VEKURL.substr(c->General->VEKURL.size() - 3), "/v3");
  EXPECT_EQ(c->General->VersionPath, "/stations/latest");
  EXPECT_EQ(c->General->CacheFolder, "/usr/local/vek-installer");
  EXPECT_EQ(c->General->ConfigFolder, "/etc/vek");
  EXPECT_EQ(c->General->DockerProxyPath, "/etc/systemd/system/docker.service.d/http-proxy.conf");
  EXPECT_EQ(c->General->AppPath, "/opt/vek");
  EXPECT_EQ(c->General->AssetPath, "/opt/vek/var/www/assets");
  EXPECT_EQ(c->General->RequestTimeout, "30s");
  EXPECT_EQ(c->Docker->TimeoutCheck, "5s");
  EXPECT_EQ(c->Docker->ComposeCommandTimeout, "10m");
  EXPECT_EQ(c->Docker->DockerVersions->API, "1.41");  // written "API: 1.41" in the document
  EXPECT_EQ(c->Docker->DockerVersions->Engine, "20.10.17");
  EXPECT_EQ(c->Docker->DockerVersions->Containerd, "1.6.6");
  EXPECT_EQ(c->Docker->Network->Name, "vek-checkpoint");
  EXPECT_EQ(c->Docker->Network->Subnet, "172.18.42.1/16");
  EXPECT_EQ(c->Docker->Logs->Driver, "json-file");
  EXPECT_EQ(c->Docker->Logs->MaxSize, "20m");
  EXPECT_EQ(c->Docker->Logs->MaxFiles, "2");
  // Load leaves Versions null when no variables are given, so code that reads it after such a Load
  // has to allow for null.
  EXPECT_EQ(c->Versions, nullptr);
}

TEST(Configuration, PresentVariablesOverrideEvenWhenEmpty) {
  auto c = NewConfig();
  base::Env env(std::map<std::string, std::string>{
      {"VEK_GENERAL_CACHE_FOLDER", ""},
      {"VEK_DOCKER_VERSION_CONTAINERD", "1.7.0"},
      {"VEK_GENERAL_URL", "https://127.0.0.1:8443/v3"},
      {"VEK_GENERAL_REGISTRY_URL", "https://localhost:5000"},
      {"VEK_GENERAL_CONFIG_FOLDER", "/tmp/etc"},
      {"VEK_DOCKER_TIMEOUT_CHECK", "1s"},
      {"VEK_DOCKER_VERSION_API", "1.40"},
      {"VEK_DOCKER_VERSION_ENGINE", "19.0.0"},
      {"VEK_GENERAL_APP_PATH", "/not/an/override"},
  });
  ASSERT_TRUE(c->Load(env));
  // A variable that is present but empty still replaces the built-in /usr/local/vek-installer.
  EXPECT_EQ(c->General->CacheFolder, "");
  EXPECT_EQ(c->Docker->DockerVersions->Containerd, "1.7.0");
  // A variable's text arrives unchanged, so 1.40 keeps its last zero; the unquoted YAML number
  // 1.50 in the next test comes out as 1.5.
  EXPECT_EQ(c->Docker->DockerVersions->API, "1.40");
  EXPECT_EQ(c->Docker->DockerVersions->Engine, "19.0.0");
  EXPECT_EQ(c->Docker->TimeoutCheck, "1s");
  EXPECT_EQ(c->General->VEKURL, "https://127.0.0.1:8443/v3");
  EXPECT_EQ(c->General->RegistryURL, "https://localhost:5000");
  EXPECT_EQ(c->General->ConfigFolder, "/tmp/etc");
  // VEK_GENERAL_APP_PATH is set in the map above, yet the built-in path stays: having the
  // VEK_GENERAL_ prefix does not make a name an override.
  EXPECT_EQ(c->General->AppPath, "/opt/vek");
}

TEST(Configuration, KeysMatchWithoutCaseAndWrongKindsFail) {
  Configuration c;
  // The key that fills RequestTimeout here is spelled with "TIEMOUT", unlike the field, and must
  // stay so, since only differences in letter case are shown to be ignored. The unknown key is
  // skipped without failing the parse.
  ASSERT_TRUE(
      parseYamlText("GENERAL: {VEKurl: x, requestTIEMOUT: 1.50, unknown: 1}\ndocker: {logs: {MAX-FILES: true}}\n", c));
  EXPECT_EQ(c.General->VEKURL, "x");
  EXPECT_EQ(c.General->RequestTimeout, "1.5");
  EXPECT_EQ(c.Docker->Logs->MaxFiles, "true");
  // In order: a number where a section belongs, a list and then a map where text belongs, and a
  // list as the whole document.
  for (const char* bad : {"general: 5\n", "general: {vekURL: [a]}\n", "docker: {version: {api: {x: 1}}}\n", "- a\n"}) {
    auto r = parseYamlText(bad, c);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().rfind("parsing file error ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace vek::state
