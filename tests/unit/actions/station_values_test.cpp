#include "vek/actions/station_values.hpp"

#include <gtest/gtest.h>

#include "vek/deploy/application.hpp"

namespace vek::actions {
namespace {

state::Cache withAgents(service::Agents a) {
  state::Cache c = state::InitCache();
  c.Agents = std::make_shared<service::Agents>(a);
  return c;
}

base::Host host(int cores, std::string name = "station") {
  base::Host h;
  h.NumberOfCores = cores;
  h.Hostname = std::move(name);
  return h;
}

TEST(ModifyDefaultValues, AgentCountsOnlySwitchComponentsOff) {
  deploy::Values defaults = deploy::NewApp().Values;
  struct Case {
    std::optional<service::Agents> agents;
    int cores;
    std::int64_t webdriver, selenium, jmeter2, jmeter4;
  } cases[] = {
      {service::Agents{1, 1, 1, 2, 0, 1, 1, 1}, 8, 0, 0, 2, 6},
      {service::Agents{1, 1, 0, 2, 3, 1, 1, 1}, 16, 1, 1, 0, 11},
      {service::Agents{1, 1, 1, 0, 1, 1, 1, 1}, 4, 1, 1, 2, 0},
      {std::nullopt, 8, 0, 0, 0, 0},  // a fresh cache record
  };
  for (const auto& c : cases) {
    deploy::Values v = defaults;
    state::Cache cache = c.agents ? withAgents(*c.agents) : state::InitCache();
    v = ModifyDefaultValues(v, host(c.cores), cache, "/opt/vek", false);
    EXPECT_EQ(v["webdriver"]["replicas"], c.webdriver);
    EXPECT_EQ(v["seleniumProxy"]["replicas"], c.selenium);
    EXPECT_EQ(v["jmeter2"]["replicas"], c.jmeter2);
    EXPECT_EQ(v["jmeter4"]["replicas"], c.jmeter4);
    EXPECT_EQ(v["configPath"], "/opt/vek");
    EXPECT_EQ(v["nginx"], defaults["nginx"]);  // not public: untouched
    EXPECT_EQ(v["rurevido"], defaults["rurevido"]);
  }
  for (auto [cores, want] : std::vector<std::pair<int, std::int64_t>>{{1, 1}, {2, 1}, {4, 3}, {5, 4}, {8, 6}, {16, 11}})
    EXPECT_EQ(jmeter4Instances(cores), want) << cores;
  deploy::Values set = defaults;
  set["jmeter4"]["replicas"] = std::int64_t{2};
  set = ModifyDefaultValues(set, host(8), withAgents(service::Agents{0, 0, 0, 2, 0, 0, 0, 0}), "/opt/vek", false);
  EXPECT_EQ(set["jmeter4"]["replicas"], 2);
}

TEST(ModifyDefaultValues, ProxyTunnelAndPublicSettings) {
  deploy::Values v = deploy::NewApp().Values;
  state::Cache cache = withAgents(service::Agents{1, 1, 1, 1, 1, 1, 1, 1});
  cache.TunnelID = "tun-1";
  auto proxy = std::make_shared<service::Proxy>(*service::NewProxy("http://10.0.0.5:3128", "bob", "s3cret"));
  proxy->NoProxy = "localhost,127.0.0.0/8,::1,10.9.0.0/24";
  cache.AddProxy(proxy);
  v = ModifyDefaultValues(v, host(2, "station"), cache, "/opt/vek", true);
  EXPECT_EQ(v["global"]["proxy"]["noProxy"], "localhost,127.0.0.0/8,::1,10.9.0.0/24");
  v["global"]["proxy"].erase("noProxy");
  EXPECT_EQ(v["global"]["proxy"],
            (deploy::Values{
                {"scheme", "http"}, {"host", "10.0.0.5"}, {"port", "3128"}, {"user", "bob"}, {"password", "s3cret"}}));
  EXPECT_EQ(v["optunnel"]["configuration"]["tunnelID"], "tun-1");
  EXPECT_EQ(v["nginx"]["service"]["port"], 443);
  EXPECT_EQ(v["nginx"]["service"]["targetPort"], 443);
  EXPECT_EQ(v["rurevido"]["agentHost"], "station");
  EXPECT_EQ(v["rurevido"]["agentName"], "station");
  EXPECT_EQ(v["rurevido"]["apiURL"], "https://station.stats.vek-monitoring.example/api/status/daduvizo");
}

// The proxy rendered is the one in force: a stored tree from before `proxy --rm` (a rollback's)
// brings neither the proxy nor its password back.
TEST(ModifyDefaultValues, AStoredProxyIsNotRenderedWhenNoneIsInForce) {
  deploy::Values v = deploy::NewApp().Values;
  v["global"]["proxy"] = {{"scheme", "http"}, {"host", "10.0.0.5"},   {"port", "3128"},
                          {"user", "bob"},    {"password", "s3cret"}, {"noProxy", "localhost"}};
  v = ModifyDefaultValues(v, host(2, "station"), withAgents(service::Agents{1, 1, 1, 1, 1, 1, 1, 1}), "/opt/vek",
                          false);
  for (const char* key : {"host", "port", "user", "password", "noProxy"})
    EXPECT_EQ(v["global"]["proxy"][key], "") << key;
}

TEST(ModifyDefaultValues, NonTablesAreLeftAloneWithoutFailing) {
  deploy::Values v = {{"global", "not a table"},
                      {"jmeter4", 5.0},
                      {"optunnel", {{"configuration", "x"}}},
                      {"nginx", {{"service", 1.0}}},
                      {"rurevido", {{"domain", 3.0}}}};
  state::Cache cache = state::InitCache();
  cache.AddProxy(std::make_shared<service::Proxy>(*service::NewProxy("http://h:1", "", "")));
  v = ModifyDefaultValues(v, host(2), cache, "/opt/vek", true);
  EXPECT_EQ(v["global"], "not a table");
  EXPECT_EQ(v["jmeter4"], 5.0);
  EXPECT_EQ(v["nginx"]["service"], 1.0);
  EXPECT_EQ(v["rurevido"]["agentHost"], "station");
  EXPECT_FALSE(v["rurevido"].contains("apiURL"));  // read, never inserted as null

  deploy::Values noDomain = {{"rurevido", {{"agentHost", "x"}}}};
  noDomain = ModifyDefaultValues(noDomain, host(2), cache, "/opt/vek", true);
  EXPECT_EQ(noDomain["rurevido"], (deploy::Values{{"agentHost", "station"}, {"agentName", "station"}}));
}

}  // namespace
}  // namespace vek::actions
