// The checkpoint's own containers (the resolver) made from the values.

#include "vek/runtime/components.hpp"

#include <gtest/gtest.h>

#include "vek/deploy/application.hpp"

namespace vek::runtime {
namespace {

TEST(Components, PdnsFromValues) {
  deploy::Values values = {{"global", {{"registry", "reg.local:5000"}}},
                           {"pdns",
                            {{"image", {{"name", "pdns-recursor"}, {"tag", "4.7"}}},
                             {"service", {{"port", "53"}}},
                             {"restartPolicy", "always"},
                             {"env", {{"quiet", "no"}}}}}};
  Containers c = Parse(values);
  auto pdns = c.Get("pdns");
  ASSERT_TRUE(pdns);
  EXPECT_EQ(pdns->GetImage(), "reg.local:5000/pdns-recursor:4.7");
  EXPECT_EQ(pdns->GetPorts(), std::vector<std::string>{"53"});
  EXPECT_EQ(pdns->GetRestartPolicy(), "always");
  EXPECT_EQ(pdns->GetContainerName(), "pdns-recursor");
  ContainerConfig config;
  HostConfig host;
  DockerConverter().Convert(*pdns, config);
  DockerConverter().Convert(*pdns, host);
  EXPECT_EQ(config.Value["ExposedPorts"], (nlohmann::json{{"53/tcp", nlohmann::json::object()}}));
  EXPECT_EQ(config.Value["Env"], (nlohmann::json{"quiet=no"}));
  EXPECT_EQ(config.Value["Labels"][std::string(deploy::kLabelPrefix) + "part-of"], "vek-checkpoint");
  EXPECT_EQ(host.Value["RestartPolicy"], (nlohmann::json{{"Name", "always"}, {"MaximumRetryCount", 0}}));
  EXPECT_FALSE(Parse(deploy::Values{{"global", {}}}).Get("pdns"));
  PDNS bare;
  EXPECT_EQ(bare.GetImage(), "");
  EXPECT_TRUE(bare.GetPorts().empty());
}

}  // namespace
}  // namespace vek::runtime
