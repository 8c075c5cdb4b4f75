#include "vek/deploy/compose_document.hpp"

#include <gtest/gtest.h>

#include "vek/deploy/application.hpp"

namespace vek::deploy {
namespace {

Values parsed(const std::expected<std::string, base::Error>& text) {
  EXPECT_TRUE(text) << (text ? "" : text.error().Text());
  return ParseYAML(text.value_or("")).value_or(Values());
}

TEST(ModifyCompose, NetworkForEveryServiceAndPublicSettings) {
  Application app = NewApp();
  Values plain = parsed(ModifyCompose(app.Values, app.Compose, "", "vek-checkpoint", false));
  for (const auto& [name, service] : plain["services"].items()) {
    EXPECT_EQ(service["networks"], (Values{"vek-checkpoint"})) << name;
    EXPECT_FALSE(service.contains("dns")) << name;
    EXPECT_FALSE(service.contains("extra_hosts")) << name;
    EXPECT_EQ(service["labels"][std::string(kLabelPrefix) + "part-of"], "vek-checkpoint") << name;
  }
  EXPECT_EQ(plain["services"]["nginx"]["ports"], (Values{"127.0.0.1:${NGINX_PORT}:${NGINX_TARGET_PORT}"}));

  Values pub = parsed(ModifyCompose(app.Values, app.Compose, "172.18.0.2", "vek-checkpoint", true));
  for (const auto& [name, service] : pub["services"].items()) EXPECT_EQ(service["dns"], (Values{"172.18.0.2"})) << name;
  EXPECT_EQ(pub["services"]["nginx"]["ports"], (Values{"127.0.0.1:80:80", "443:443"}));
  const Values& volumes = pub["services"]["nginx"]["volumes"];
  EXPECT_EQ(volumes[volumes.size() - 2], "/opt/vek-nginx/sites-available:/etc/nginx/http.d");
  EXPECT_EQ(volumes.back(), "/opt/vek-nginx/certs:/etc/ssl/vek");
}

// The configuration's network name is the one every service joins, the one the compose file
// declares (made by install, so external) and the one the browsers are started on.
TEST(ModifyCompose, TheConfiguredNetworkNameIsTheOneEverythingNames) {
  Application app = NewApp();
  Values named = parsed(ModifyCompose(app.Values, app.Compose, "", "site-net", false));
  EXPECT_EQ(named["networks"], (Values{{"site-net", {{"name", "site-net"}, {"external", true}}}}));
  int browsersNetwork = 0;
  for (const auto& [name, service] : named["services"].items()) {
    EXPECT_EQ(service["networks"], (Values{"site-net"})) << name;
    if (service.contains("environment") && service["environment"].contains("SP_DOCKER_CONTAINER_NETWORK")) {
      EXPECT_EQ(service["environment"]["SP_DOCKER_CONTAINER_NETWORK"], "site-net") << name;
      ++browsersNetwork;
    }
  }
  EXPECT_EQ(browsersNetwork, 1);
  EXPECT_EQ(ToYAML(named).value_or("vek-checkpoint:").find("vek-checkpoint:"), std::string::npos);
}

TEST(ModifyCompose, ExtraHostsOnlyAsAList) {
  Application app = NewApp();
  Values withList = app.Values;
  withList["extraHosts"] = Values{"registry.local:10.0.0.9"};
  Values listed = parsed(ModifyCompose(withList, app.Compose, "", "", false));
  for (const auto& [name, service] : listed["services"].items())
    EXPECT_EQ(service["extra_hosts"], (Values{"registry.local:10.0.0.9"})) << name;
  Values withText = app.Values;
  withText["extraHosts"] = "registry.local:10.0.0.9";
  Values texted = parsed(ModifyCompose(withText, app.Compose, "", "", false));
  for (const auto& [name, service] : texted["services"].items()) EXPECT_FALSE(service.contains("extra_hosts")) << name;
  EXPECT_FALSE(ModifyCompose(app.Values, "services: [\n", "", "", false));
}

// Behind a proxy, the services given one get a NO_PROXY: the installer's list and every
// service's name. Without a proxy nothing is added.
TEST(ModifyCompose, ProxiedServicesReachEachOtherWithoutTheProxy) {
  Application app = NewApp();
  Values proxied = app.Values;
  proxied["global"]["proxy"]["host"] = "proxy.lan";
  proxied["global"]["proxy"]["port"] = "3128";
  proxied["global"]["proxy"]["noProxy"] = "localhost,127.0.0.0/8,::1,10.9.0.0/24";
  Values doc = parsed(ModifyCompose(proxied, app.Compose, "", "", false));
  const std::string list = doc["services"]["tls-agent"]["environment"]["NO_PROXY"];
  EXPECT_TRUE(list.starts_with("localhost,127.0.0.0/8,::1,10.9.0.0/24,")) << list;
  for (const auto& [name, service] : doc["services"].items()) {
    EXPECT_NE(list.find("," + name), std::string::npos) << name;
    bool given = service.contains("environment") && service["environment"].is_object() &&
                 service["environment"].contains("HTTPS_PROXY");
    EXPECT_EQ(given, service.contains("environment") && service["environment"].contains("NO_PROXY")) << name;
  }
  EXPECT_EQ(doc["services"]["websocket-agent"]["environment"]["NO_PROXY"], list);

  Values plain = parsed(ModifyCompose(app.Values, app.Compose, "", "", false));
  EXPECT_FALSE(plain["services"]["tls-agent"]["environment"].contains("NO_PROXY"));
}

// The proxy variables are a whole URL or absent: never "https://:@:" without a proxy, and
// credentials that hold URL or interpolation characters cannot change what the URL says.
TEST(ModifyCompose, ProxyVariablesOnlyWithAProxyAndWithTheCredentialsEncoded) {
  Application app = NewApp();
  Values plain = parsed(ModifyCompose(app.Values, app.Compose, "", "", false));
  for (const auto& [name, service] : plain["services"].items()) {
    if (!service.contains("environment") || !service["environment"].is_object()) continue;
    for (const char* variable : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"})
      EXPECT_FALSE(service["environment"].contains(variable)) << name << " " << variable;
  }

  struct Case {
    Values proxy;
    std::string url;
  } cases[] = {
      {{{"scheme", "http"}, {"host", "proxy.lan"}, {"port", "3128"}, {"user", "ops"}, {"password", "p@ss:w$rd/1%"}},
       "http://ops:p%40ss%3Aw%24rd%2F1%25@proxy.lan:3128"},
      {{{"host", "10.0.0.7"}, {"port", 8080.0}}, "http://10.0.0.7:8080"},
      {{{"scheme", "https"}, {"host", "fd00::7"}, {"port", "443"}, {"user", "a b"}}, "https://a%20b@[fd00::7]:443"},
  };
  for (const auto& c : cases) {
    Values proxied = app.Values;
    proxied["global"]["proxy"] = c.proxy;
    Values doc = parsed(ModifyCompose(proxied, app.Compose, "", "", false));
    for (const char* service : {"tls-agent", "websocket-agent"}) {
      const Values& env = doc["services"][service]["environment"];
      EXPECT_EQ(env["HTTPS_PROXY"], c.url) << service;
      EXPECT_EQ(env["HTTP_PROXY"], c.url) << service;
      EXPECT_TRUE(std::string(env["NO_PROXY"]).starts_with("localhost,127.0.0.0/8,::1,")) << service;
    }
  }
}

TEST(Kerberos, MountsTheFileThenTheFolderIntoThreeServices) {
  Application app = NewApp();
  auto withFile = AddKerberos(app.Values, app.Compose, "/opt/vek/krb5.conf");
  ASSERT_TRUE(withFile);
  Values doc = parsed(AddKerberosFolder(app.Values, *withFile, "/opt/vek/krb5.conf.d"));
  for (const auto& [name, service] : doc["services"].items()) {
    const Values& v = service.contains("volumes") ? service["volumes"] : Values::array();
    bool has = false;
    for (const auto& m : v) has |= m.is_string() && m.get<std::string>().find("krb5") != std::string::npos;
    bool wanted = name == "webdriver" || name == "jmeter2" || name == "jmeter4";
    EXPECT_EQ(has, wanted) << name;
    if (wanted) {
      EXPECT_EQ(v[v.size() - 2], "/opt/vek/krb5.conf:/etc/krb5.conf");
      EXPECT_EQ(v.back(), "/opt/vek/krb5.conf.d:/etc/krb5.conf.d");
    }
  }
}

TEST(ComposeYAML, QuotesTextsThatWouldChangeKindAndResolvesMerges) {
  Application app = NewApp();
  auto text = ModifyCompose(app.Values, app.Compose, "", "vek-checkpoint", false);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("version: \"3.8\""), std::string::npos);
  EXPECT_NE(text->find("user: \"1010\""), std::string::npos);
  EXPECT_EQ(text->find("<<"), std::string::npos);
  EXPECT_EQ(*ToYAML(Values{{"port", 80.0}, {"f", 1.5}, {"t", "true"}, {"e", ""}, {"z", nullptr}, {"y", 1.0}}),
            "e: \"\"\nf: 1.5\nport: 80\nt: \"true\"\n\"y\": 1\nz: ~\n");
}

}  // namespace
}  // namespace vek::deploy
