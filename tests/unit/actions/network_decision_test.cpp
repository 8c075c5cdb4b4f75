// The checkpoint network's fate, as install carries it out and every plan shows it; and what
// uninstall decides from a stand-in engine, which its plan shows and its run carries out.

#include "vek/actions/network_decision.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/https_peer.hpp"
#include "support/temp_dir.hpp"
#include "vek/actions/uninstall.hpp"
#include "vek/base/assets.hpp"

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

// The decisions as install and uninstall read them from an engine (a stand-in on loopback that
// answers as the Engine API does), and uninstall's plan, without any install.
struct NetworkOnTheEngineTest : ::testing::Test {
  testing::TempDir dir;
  base::RunLock lock{dir.Path()};
  Installer installer{lock};
  Environment settings;
  std::ostringstream out;
  std::unique_ptr<testing::TestCA> ca;
  std::unique_ptr<testing::HttpsPeer> engine;
  std::string containers = "{}";  // the network's, by ID
  std::string ours = "[]";        // the checkpoint's containers

  void SetUp() override {
    ca = std::make_unique<testing::TestCA>(dir.Path());
    ASSERT_TRUE(ca->Ok) << "openssl could not make the test certificates";
    std::filesystem::create_directories(dir / "client");
    std::filesystem::copy_file(ca->CAFile, dir / "client" / "ca.pem");
    std::filesystem::copy_file(ca->CertFile, dir / "client" / "cert.pem");
    std::filesystem::copy_file(ca->KeyFile, dir / "client" / "key.pem");
    engine = std::make_unique<testing::HttpsPeer>(*ca);
    engine->Answer([this](const testing::Received& r) {
      const std::string& t = r.Target;
      if (t.find("/networks?") != std::string::npos)
        return testing::Reply{200, R"([{"Id":"net1","Name":"vek-checkpoint"}])"};
      if (t.find("/networks/net1") != std::string::npos)
        return testing::Reply{200, R"({"Id":"net1","Name":"vek-checkpoint","Driver":"bridge","Scope":"local",)"
                                   R"("IPAM":{"Config":[{"Subnet":"10.241.0.0/24"}]},"Containers":)" +
                                       containers + "}"};
      if (t.find("/containers/json") != std::string::npos) return testing::Reply{200, ours};
      if (t.find("/volumes") != std::string::npos) return testing::Reply{200, R"({"Volumes":[]})"};
      if (t.find("/images/") != std::string::npos) return testing::Reply{404, R"({"message":"No such image"})"};
      return testing::Reply{200, "[]"};
    });
    settings.Engine = "docker";
    InitSeams seams{base::Env(std::map<std::string, std::string>{
                        {"VEK_GENERAL_CACHE_FOLDER", (dir / "cache").string()},
                        {"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(engine->Port())},
                        {"DOCKER_CERT_PATH", (dir / "client").string()}}),
                    base::HostSources{}, out};
    seams.Host.Run = [](const std::vector<std::string>&) {
      return base::ProcessResult{"Linux 6.1.0-18-amd64\n", 0, ""};
    };
    seams.Host.OsRelease = (dir / "os-release").string();
    seams.Host.Hostname = []() -> std::expected<std::string, base::Error> { return std::string("station"); };
    testing::WriteFile(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
    std::string doc(*base::Asset("config.yaml"));
    doc.replace(doc.find("appPath: /opt/vek"), 17, "appPath: " + (dir / "app").string());
    const std::string dropIn = "dockerProxy: /etc/systemd/system/docker.service.d/http-proxy.conf";
    seams.ConfigDocument = doc.replace(doc.find(dropIn), dropIn.size(), "dockerProxy: " + proxyDropIn().string());
    ASSERT_TRUE(installer.Init(settings, seams));
  }
  void TearDown() override { std::ignore = lock.CleanUp(); }
  std::filesystem::path proxyDropIn() const { return dir / "docker.service.d" / "http-proxy.conf"; }
};

TEST_F(NetworkOnTheEngineTest, InstallAndPruneDecideFromWhatTheEngineHas) {
  using Kind = NetworkDecision::Kind;
  containers = R"({"own1":{},"theirs2":{}})";
  ours = R"([{"Id":"own1","Names":["/vek-cbot-1"],"State":"running","Status":"Up","Image":"cbot","Labels":{}}])";
  struct Case {
    const char* name;
    std::string subnet;
    Kind what;
    std::string names;
  } cases[] = {
      {"its own subnet", "10.241.0.0/24", Kind::Keep, "subnet 10.241.0.0/24"},
      {"another subnet, used", "10.242.0.0/24", Kind::Refuse, "2 container(s) use it"},
      {"a subnet that is not valid", "10.242.0.0/40", Kind::Refuse, "is not valid"},
  };
  for (const auto& c : cases) {
    auto decision = ReadNetworkDecision(installer, c.subnet, true);
    ASSERT_TRUE(decision) << c.name << ": " << decision.error().Text();
    EXPECT_EQ(decision->What, c.what) << c.name;
    EXPECT_NE(decision->Why.find(c.names), std::string::npos) << c.name << ": " << decision->Why;
    EXPECT_EQ(decision->Name, "vek-checkpoint");
  }
  // uninstall --prune: kept while another's container uses it, in its plan as in its run.
  auto kept = ReadNetworkRemoval(installer);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->What, Kind::Keep);
  Uninstall uninstall{installer};
  uninstall.RemoveAll = true;
  auto plan = uninstall.MakePlan();
  ASSERT_TRUE(plan) << plan.error().Text();
  auto step = std::ranges::find_if(plan->Steps, [](const PlanStep& s) { return s.Area == "network"; });
  ASSERT_NE(step, plan->Steps.end());
  EXPECT_EQ(step->Action, "keep");
  EXPECT_NE(step->Why.find("(theirs2)"), std::string::npos) << step->Why;
  // Only the checkpoint's own: removed.
  ours = R"([{"Id":"own1"},{"Id":"theirs2"}])";
  auto removed = ReadNetworkRemoval(installer);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(removed->What, Kind::Remove);
}

// What uninstall decides before it removes anything, which its plan shows and its run carries
// out: the notice's token, the proxy files there (the environment file alone too), and with
// --prune only the images the engine has.
TEST_F(NetworkOnTheEngineTest, UninstallDecidesOnceFromWhatTheHostHas) {
  state::Cache record = installer.Cache->Get();
  record.Install = std::make_shared<state::Journal>();
  record.Install->StationToken = "station-token-7";
  ASSERT_TRUE(installer.Cache->Update(record));
  std::filesystem::create_directories(proxyDropIn().parent_path());
  const auto envFile = proxyDropIn().replace_extension(".env");
  testing::WriteFile(envFile, "HTTP_PROXY=\"http://u:pw-17@proxy:3128\"\n");
  const std::string kept = "registry.vek-monitoring.example/redis:6";  // the only image of the checkpoint's there
  engine->Answer([&](const testing::Received& r) {
    if (r.Target.find("/images/json") != std::string::npos)
      return testing::Reply{200, R"([{"Id":"sha256:1","RepoTags":[")" + kept + R"("]}])"};
    if (r.Target.find("/networks?") != std::string::npos) return testing::Reply{200, "[]"};
    if (r.Target.find("/volumes") != std::string::npos) return testing::Reply{200, R"({"Volumes":[]})"};
    return testing::Reply{200, "[]"};
  });
  Uninstall uninstall{installer};
  uninstall.RemoveAll = true;
  const UninstallDecisions decided = uninstall.Prepare();
  EXPECT_EQ(decided.NoticeToken, "station-token-7");
  EXPECT_EQ(decided.ProxyFiles.Remove, std::vector<std::string>{envFile.string()});
  EXPECT_EQ(decided.Images, std::vector<std::string>{kept});
  EXPECT_TRUE(decided.Network && !decided.Network->Existing);
  auto plan = uninstall.MakePlan();
  ASSERT_TRUE(plan) << plan.error().Text();
  std::vector<std::string> images, files;
  for (const auto& step : plan->Steps) {
    if (step.Area == "images") images.push_back(step.Subject);
    if (step.Area == "files" && step.Action == "remove") files.push_back(step.Subject);
  }
  EXPECT_EQ(images, decided.Images);
  EXPECT_NE(std::ranges::find(files, envFile.string()), files.end());
  uninstall.NoNotice = true;
  EXPECT_EQ(uninstall.Prepare().NoticeToken, "");
}

}  // namespace
}  // namespace vek::actions
