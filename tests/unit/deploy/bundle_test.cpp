// The built-in deployment bundle: its files parse, agree with each other, and the real
// `docker compose` accepts them.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"
#include "vek/base/assets.hpp"
#include "vek/base/process.hpp"
#include "vek/deploy/application.hpp"
#include "vek/deploy/compose_document.hpp"
#include "vek/deploy/template.hpp"

namespace vek::deploy {
namespace {

const std::string kLabel = kLabelPrefix;

std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.insert((*it)[1].str());
  return found;
}

struct BundleTest : ::testing::Test {
  Application app = NewApp();
  Values compose = ParseYAML(app.Compose).value_or(Values());
};

TEST_F(BundleTest, DefaultValuesKeepTheirKinds) {
  const Values& v = app.Values;
  EXPECT_EQ(v["global"]["registry"], "registry.vek-monitoring.example");
  EXPECT_TRUE(v["global"]["assets"]["server"]["port"].is_null());
  EXPECT_EQ(v["global"]["assets"]["keepOk"], 14.0);
  EXPECT_EQ(v["redis"]["image"]["tag"], 6.0);
  EXPECT_EQ(v["redis"]["configuration"]["appendonly"], true);
  EXPECT_EQ(v["pdns"]["image"]["tag"], "4.7");
  EXPECT_EQ(v["pdns"]["service"]["port"], "53");
  EXPECT_EQ(v["pdns"]["env"]["quiet"], "no");
  EXPECT_EQ(v["ccagent"]["configuration"]["keepOk"], "yes");
  EXPECT_EQ(v["seleniumProxy"]["videoRecorder"]["image"]["tag"], 4.0);
  EXPECT_EQ(v["videoRecorder"]["image"]["tag"], "4.0");
  EXPECT_EQ(v["nginxCAInjector"]["profiles"], (Values{"public-non"}));
  EXPECT_FALSE(v["jmeter4"].contains("replicas"));
  EXPECT_EQ(v["jmeter4"]["configuration"], v["jmeter2"]["configuration"]);
  EXPECT_EQ(v["websocket"]["configuration"], v["tls"]["configuration"]);
  EXPECT_EQ(v["jmeter2"]["replicas"], 2.0);
  EXPECT_EQ(v["rurevido"]["apiURL"], "https://%s/api/status/daduvizo");
  EXPECT_EQ(v["rurevido"]["token"], "");
  EXPECT_TRUE(v["extraHosts"].is_null());
  for (const auto& [section, body] : v.items()) {
    if (!body.is_object() || !body.contains("image")) continue;
    EXPECT_TRUE(body["image"]["name"].is_string()) << section;
    EXPECT_FALSE(body["image"]["tag"].is_null()) << section;
  }
}

TEST_F(BundleTest, BrowserCatalogue) {
  const Browsers& b = *app.Browsers;
  EXPECT_EQ(b.Firefox.Default, "124.0");
  EXPECT_EQ(b.Chrome.Default, "123.0");
  auto images = b.GetAllImages();
  ASSERT_EQ(images.size(), 6u);
  EXPECT_EQ(images.front(), "registry.vek-monitoring.example/vek/browsers/firefox:110.0-2023.3");
  EXPECT_EQ(images.back(), "registry.vek-monitoring.example/vek/browsers/chrome:123.0-24.4");
  EXPECT_EQ(
      b.GetString().rfind(
          R"({"firefox":{"default":"124.0","versions":{"110.0":{"image":"registry.vek-monitoring.example/vek/browsers/firefox:110.0-2023.3","port":"4444","path":"/wd/hub","tmpfs":{"/tmp":"size=512m"},"shmSize":2147483648},)",
          0),
      0u)
      << b.GetString();
  auto again = NewBrowsers(b.GetString());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetString(), b.GetString());
  EXPECT_FALSE(NewBrowsers(R"({"firefox":{"versions":{"1":{"shmSize":"big"}}}})"));
}

TEST_F(BundleTest, ComposeLabelsEveryServiceAndVolume) {
  ASSERT_TRUE(compose.is_object());
  EXPECT_EQ(compose["version"], "3.8");
  EXPECT_EQ(compose["networks"]["vek-checkpoint"], (Values{{"name", "vek-checkpoint"}, {"external", true}}));
  EXPECT_EQ(compose["services"].size(), 19u);
  for (auto kind : {"services", "volumes"}) {
    for (const auto& [name, body] : compose[kind].items()) {
      EXPECT_EQ(body["labels"][kLabel + "part-of"], "vek-checkpoint") << name;
      EXPECT_TRUE(body["labels"].contains(kLabel + "name")) << name;
    }
  }
  const Values& s = compose["services"];
  EXPECT_EQ(s["optunnel"]["profiles"], (Values{"vave"}));
  EXPECT_EQ(s["rurevido"]["profiles"], (Values{"public"}));
  EXPECT_EQ(s["webdriver"]["image"], "${REGISTRY}/${WEBDRIVER_IMAGE}:${WEBDRIVER_IMAGE_IMAGE_TAG}");
  EXPECT_EQ(s["seleniumProxy"]["environment"]["SP_MAX_TIMEOUT"], "${SELENIUM_PROXY_MAXTIMEOUT}");
  EXPECT_EQ(s["tls-agent"]["deploy"]["replicas"], "${TLS_AGENT_REPLICAS}");
  EXPECT_EQ(s["websocket-agent"]["deploy"]["replicas"], "${WEBSOCKET_AGENT_REPLICAS}");
  EXPECT_FALSE(s["assetClenaer"].contains("deploy"));
  EXPECT_EQ(s["assetClenaer"]["user"], "1010");
  EXPECT_EQ(s["redis"]["deploy"]["restart_policy"]["condition"], "always");
}

// Every variable the compose file refers to is one the .env template defines, and every
// value path of the template exists in the defaults (or is one the adjustment adds).
TEST_F(BundleTest, TemplatesAgreeWithEachOtherAndWithTheDefaults) {
  auto defined = matches(app.Env, R"((?:^|\n|\}\})([A-Z][A-Z0-9_]*)=)");
  auto used = matches(app.Compose, R"(\$\{([A-Z][A-Z0-9_]*)\})");
  for (const auto& name : used) EXPECT_TRUE(defined.contains(name)) << name << " is used but never defined";
  const std::set<std::string> addedLater = {".configPath", ".jmeter4.replicas",
                                            ".seleniumProxy.configuration.logOutputDir"};
  for (const auto& path : matches(app.Env, R"(\{\{ (?:if )?(\.[A-Za-z0-9_.]+) \}\})")) {
    if (addedLater.contains(path)) continue;
    const Values* at = &app.Values;
    std::stringstream parts(path.substr(1));
    std::string part;
    while (std::getline(parts, part, '.')) {
      ASSERT_TRUE(at->is_object() && at->contains(part)) << path;
      at = &(*at)[part];
    }
  }
}

// The defaults rendered into .env, with the two values the station-driven adjustment adds.
std::string renderDefaults(Values values) {
  values["configPath"] = "/opt/vek";
  values["jmeter4"]["replicas"] = std::int64_t{1};
  Engine e = NewTemplareEngine("env");
  e.AddTemplate(NewApp().Env);
  e.AddValues(values);
  e.QuoteForEnvFile = true;
  std::ostringstream errors;
  e.Convert(errors);
  EXPECT_EQ(errors.str(), "");
  return e.GetFinalTemplate();
}

TEST_F(BundleTest, RenderedEnvOfTheDefaults) {
  std::string env = renderDefaults(app.Values);
  EXPECT_EQ(env.find("VEK_ASSETS_SERVER_PORT"), std::string::npos);
  for (const char* line :
       {"\nVEK_KEEP_OK=14\n", "\nREDIS_APPENDONLY=yes\n", "\nNGINX_CAINJECTOR_PROFILES=[public-non]\n",
        "\nCAINJECTOR_VAULT_ADDRESS=<no value>\n", "\nSELENIUM_PROXY_LOG_OUTPUT_DIR=<no value>\n",
        "\nREDIS_IMAGE_TAG=6\n", "\nWEBDRIVER_IMAGE_IMAGE_TAG=24.4.2-prod\n", "\nJMETER2_REPLICAS=2\n",
        "\nHTTPBROKER_AGENTS=[ cbot, dns, dnsa, dnsns, domain, pop3, imap, ping, sip, trace, cc ]\n",
        "\nVEK_API_ADDR=https://%s/api/status/daduvizo\n"})
    EXPECT_NE(env.find(line), std::string::npos) << line;
}

struct Rendered {
  std::string output;
  bool ok;
};

Rendered composeConfig(const std::string& compose, const std::string& env) {
  testing::TempDir dir;
  testing::WriteFile(dir / "docker-compose.yaml", compose);
  testing::WriteFile(dir / ".env", env);
  auto ran = base::RunProcess({"docker", "compose", "--profile", "vave", "--profile", "public", "config"},
                              {dir.Path().string(), std::chrono::seconds(60), true});
  return {ran.Output, ran.Ok()};
}

// The real compose v2 accepts the rendered pair, and a password with every character the
// env-file syntax treats specially reaches the containers unchanged.
// Suites named *Peer run a real outside program (here docker compose).
struct BundlePeer : BundleTest {};

TEST_F(BundlePeer, DockerComposeConfigAcceptsTheRenderedBundle) {
  auto version = base::RunProcess({"docker", "compose", "version"}, {"", std::chrono::seconds(30), true});
  ASSERT_TRUE(version.Ok()) << "docker compose v2 is required (scripts/install-compose): " << version.Output;
  auto rendered = ModifyCompose(app.Values, app.Compose, "", "vek-checkpoint", false);
  ASSERT_TRUE(rendered);
  Values values = app.Values;
  values["global"]["proxy"]["password"] = "p$ss #'1\"";
  values["global"]["proxy"]["user"] = "bob";
  auto ran = composeConfig(*rendered, renderDefaults(values));
  ASSERT_TRUE(ran.ok) << ran.output;
  EXPECT_EQ(ran.output.find("variable is not set"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("image: registry.vek-monitoring.example/debian12/vek-pop-webdriver:24.4.2-prod"),
            std::string::npos);
  EXPECT_NE(ran.output.find("SP_MAX_TIMEOUT: 90s"), std::string::npos);
  EXPECT_NE(ran.output.find("command:\n      - redis-server\n      - --appendonly\n      - \"yes\""), std::string::npos)
      << ran.output;
  // compose prints "$" doubled and a single quote doubled inside single quotes.
  EXPECT_NE(ran.output.find("VEK_PROXY_PASSWORD: 'p$$ss #''1\"'"), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace vek::deploy
