// The checkpoint network's fate, as install carries it out and every plan shows it.

#include "vek/actions/network_decision.hpp"

#include <gtest/gtest.h>

namespace vek::actions {
namespace {

TEST(NetworkDecision, KeptCreatedReplacedOrRefused) {
  using Kind = NetworkDecision::Kind;
  const runtime::NetworkFacts bridge{"id1", "vek-checkpoint", "bridge", "local", {"172.30.0.0/16"}, 0};
  auto used = [](runtime::NetworkFacts n) {
    n.Containers = 2;
    return n;
  };
  auto overlay = [](runtime::NetworkFacts n) {
    n.Driver = "overlay";
    n.Scope = "swarm";
    return n;
  };
  struct Case {
    const char* name;
    std::optional<runtime::NetworkFacts> existing;
    std::string subnet;
    bool creates;
    Kind what;
    std::string names;  // a piece of the reason
  } cases[] = {
      {"missing, install", std::nullopt, "", true, Kind::Create, "not on the engine"},
      {"missing, another command", std::nullopt, "", false, Kind::Refuse, "install makes it"},
      {"the same", bridge, "", true, Kind::Keep, "subnet 172.30.0.0/16"},
      {"the same, its subnet asked", bridge, "172.30.0.0/16", true, Kind::Keep, ""},
      {"another subnet, unused", bridge, "10.9.0.0/24", true, Kind::Replace,
       "replaced by one with the subnet 10.9.0.0/24"},
      {"another subnet, used", used(bridge), "10.9.0.0/24", true, Kind::Refuse, "has the subnet 172.30.0.0/16"},
      {"another kind, unused", overlay(bridge), "", true, Kind::Replace, "(driver overlay, scope swarm) was replaced"},
      {"another kind, used", used(overlay(bridge)), "", true, Kind::Refuse, "has the driver overlay"},
      {"another kind, another command", used(overlay(bridge)), "10.9.0.0/24", false, Kind::Keep, ""},
      {"a prefix too long", std::nullopt, "10.9.0.0/33", true, Kind::Refuse, "subnet 10.9.0.0/33 is not valid"},
      {"no range, over a network there", bridge, "10.9.0.0", true, Kind::Refuse, "subnet 10.9.0.0 is not valid"},
      {"no address, another command", bridge, "vek/16", false, Kind::Keep, ""},
  };
  for (const auto& c : cases) {
    auto decision = DecideNetwork("vek-checkpoint", c.existing, "bridge", "local", c.subnet, c.creates);
    EXPECT_EQ(decision.What, c.what) << c.name;
    EXPECT_NE(decision.Why.find(c.names), std::string::npos) << c.name << ": " << decision.Why;
  }
}

// uninstall --prune removes the network unless a container not of the checkpoint uses it.
TEST(NetworkDecision, RemovedByPruneOnlyWhenNoOtherContainerUsesIt) {
  using Kind = NetworkDecision::Kind;
  runtime::NetworkFacts network{"id1", "vek-checkpoint", "bridge", "local", {}, 2, {"own1", "theirs2"}};
  struct Case {
    const char* name;
    std::optional<runtime::NetworkFacts> existing;
    std::vector<std::string> own;
    Kind what;
    std::string names;
  } cases[] = {
      {"not there", std::nullopt, {}, Kind::Keep, "not on the engine"},
      {"only the checkpoint's", network, {"own1", "theirs2"}, Kind::Remove, "(--prune)"},
      {"another's too", network, {"own1"}, Kind::Keep, "1 container(s) not of the checkpoint use it (theirs2)"},
  };
  for (const auto& c : cases) {
    auto decision = DecideNetworkRemoval("vek-checkpoint", c.existing, c.own);
    EXPECT_EQ(decision.What, c.what) << c.name;
    EXPECT_NE(decision.Why.find(c.names), std::string::npos) << c.name << ": " << decision.Why;
  }
}

}  // namespace
}  // namespace vek::actions
