#include "vek/actions/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "support/https_peer.hpp"
#include "support/temp_dir.hpp"
#include "vek/actions/install.hpp"
#include "vek/actions/proxy_change.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/actions/update.hpp"
#include "vek/base/assets.hpp"

namespace vek::actions {
namespace {

struct InstallerTest : ::testing::Test {
  testing::TempDir dir;
  base::RunLock lock{dir.Path()};
  Installer installer{lock};
  Environment settings;
  std::ostringstream out;

  InitSeams seams(std::map<std::string, std::string> env = {}) {
    env.emplace("VEK_GENERAL_CACHE_FOLDER", (dir / "cache").string());
    InitSeams s{base::Env(env), base::HostSources{}, out};
    s.Host.Run = [](const std::vector<std::string>&) { return base::ProcessResult{"Linux 6.1.0-18-amd64\n", 0, ""}; };
    s.Host.OsRelease = (dir / "os-release").string();
    s.Host.Hostname = []() -> std::expected<std::string, base::Error> { return std::string("station.example"); };
    testing::WriteFile(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
    // The application folder is a fixed host path; the test's lives in its temporary folder.
    std::string doc(*base::Asset("config.yaml"));
    s.ConfigDocument = doc.replace(doc.find("appPath: /opt/vek"), 17, "appPath: " + (dir / "app").string());
    return s;
  }
  void SetUp() override { settings.Engine = "docker"; }
};

TEST_F(InstallerTest, InitFillsTheContextAndTakesTheLock) {
  auto ready = installer.Init(settings, seams({{"VEK_GENERAL_REGISTRY_URL", "https://localhost:5000"}}));
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_TRUE(lock.Held());
  EXPECT_TRUE(lock.checkLock());
  EXPECT_EQ(installer.Application->Values["global"]["registry"], "localhost:5000");
  EXPECT_EQ(installer.Host.Hostname, "station");
  EXPECT_EQ(installer.Host.OsName, "Debian GNU/Linux");
  EXPECT_TRUE(installer.Client);
  EXPECT_TRUE(std::filesystem::exists(dir / "cache"));
  EXPECT_TRUE(std::filesystem::exists(dir / "app"));
  EXPECT_EQ(installer.HTTPClient->GetTimeout(), std::chrono::seconds(30));
  ASSERT_TRUE(lock.CleanUp());
}

TEST_F(InstallerTest, FailuresNameTheirKeys) {
  const auto lockFile = dir / "vek_installer.lock";
  struct Case {
    const char* key;
    std::function<void(InitSeams&)> spoil;
    bool lockHeld;  // afterwards (the exit path releases a lock taken before the failure)
  } cases[] = {
      {"errorObtainLockFile", [&](InitSeams&) { testing::WriteFile(lockFile, ""); }, false},
      {"errorInitCache",
       [&](InitSeams& s) {
         s.ProcessEnv = base::Env({{"VEK_GENERAL_CACHE_FOLDER", (dir / "no" / "parent").string()}});
       },
       true},
      {"errorGetSystemInfo",
       [](InitSeams& s) {
         s.Host.Run = [](const std::vector<std::string>&) {
           return base::ProcessResult{"", -1, "fork/exec uname: denied"};
         };
       },
       true},
      {"errorParseRequestTimeoutDuration",
       [](InitSeams& s) {
         std::string& doc = *s.ConfigDocument;
         doc.replace(doc.find("requestTiemout: 30s"), 19, "requestTiemout: 30");
       },
       true},
  };
  for (const auto& c : cases) {
    auto s = seams();
    c.spoil(s);
    auto failed = installer.Init(settings, s);
    ASSERT_FALSE(failed) << c.key;
    EXPECT_EQ(failed.error().Text(), c.key);
    EXPECT_EQ(lock.Held(), c.lockHeld) << c.key;
    if (!c.lockHeld) {
      EXPECT_TRUE(std::filesystem::exists(lockFile));  // another run's lock stays
      std::filesystem::remove(lockFile);
    }
    ASSERT_TRUE(lock.CleanUp());
  }

  // An engine without a client is no failure of the preparation; the reason is kept.
  settings.Engine = "kubernetes";
  ASSERT_TRUE(installer.Init(settings, seams()));
  EXPECT_FALSE(installer.Client);
  EXPECT_NE(installer.ClientError.find("kubernetes"), std::string::npos);
  ASSERT_TRUE(lock.CleanUp());
}

TEST_F(InstallerTest, RegistryPrefixAndCachedValuesForUpdates) {
  ASSERT_TRUE(installer.Init(settings, seams({{"VEK_GENERAL_REGISTRY_URL", "http://plain:5000"}})));
  EXPECT_EQ(installer.Application->Values["global"]["registry"], "http://plain:5000");

  const deploy::Values defaults = installer.Application->Values;
  auto updated = StoredValues(installer, deploy::Values{{"fpm", {{"replicas", nullptr}}}});
  EXPECT_FALSE(updated["fpm"].contains("replicas"));
  EXPECT_EQ(updated["cbot"], defaults["cbot"]);
  EXPECT_EQ(installer.Application->Values, defaults);  // the defaults in use stay as they are

  state::Cache record = installer.Cache->Get();
  record.SetValues(std::make_shared<deploy::Values>(deploy::Values{{"only", "cached"}}));
  ASSERT_TRUE(installer.Cache->Update(record));
  EXPECT_EQ(StoredValues(installer, deploy::EmptyTable()), (deploy::Values{{"only", "cached"}}));
  ASSERT_TRUE(lock.CleanUp());
}

TEST_F(InstallerTest, LatestVersionsWhateverTheStatus) {
  testing::TestCA ca(dir.Path());
  ASSERT_TRUE(ca.Ok);
  testing::HttpsPeer peer(ca);
  peer.Answer([](const testing::Received& r) {
    if (r.Target == "/v3/stations/latest") return testing::Reply{200, R"({"version":"24.4.2","installer":"24.4.3"})"};
    return testing::Reply{500, "oops"};
  });
  ASSERT_TRUE(installer.Init(settings,
                             seams({{"VEK_GENERAL_URL", peer.URL() + "/v3"}, {"SSL_CERT_FILE", ca.CAFile.string()}})));
  auto versions = installer.PrepareVersions();
  ASSERT_TRUE(versions) << versions.error().Text();
  EXPECT_EQ((*versions)->GetInstallerVersion(), "24.4.3");

  VersionHandler handler;
  ASSERT_TRUE(handler.LoadVersions(*installer.HTTPClient, peer.URL() + "/other", "5s"));
  ASSERT_TRUE(handler.GetVersions());
  EXPECT_EQ(handler.GetVersions()->Installer, "");
  auto bad = handler.LoadVersions(*installer.HTTPClient, peer.URL(), "5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "errorVerifyInstallerVersion");
  ASSERT_TRUE(lock.CleanUp());
}

// A value that would end its .env line early is refused before anything is written, naming its
// key and never its content.
TEST_F(InstallerTest, AValueWithAControlCharacterWritesNoEnvFile) {
  ASSERT_TRUE(installer.Init(settings, seams()));
  deploy::Values values = installer.Application->Values;
  values["global"]["registry"] = "registry.example\nVEK_INJECTED=1";
  std::ostringstream printed;
  auto rendered = prepareTemplate(installer, values, RenderInputs{}, printed);
  ASSERT_FALSE(rendered);
  EXPECT_NE(rendered.error().Text().find(".global.registry"), std::string::npos) << rendered.error().Text();
  EXPECT_NE(rendered.error().Text().find("control character"), std::string::npos) << rendered.error().Text();
  EXPECT_EQ(rendered.error().Text().find("VEK_INJECTED"), std::string::npos);
  EXPECT_EQ(printed.str().find("VEK_INJECTED"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "app" / ".env"));
  EXPECT_FALSE(std::filesystem::exists(dir / "app" / "docker-compose.yaml"));
  ASSERT_TRUE(lock.CleanUp());
}

// Compose gives every replica the same environment: several webdriver replicas on one engine
// are told to share the first one's browser proxy; on a swarm each has its own.
TEST_F(InstallerTest, SeveralWebdriverReplicasOnOneEngineAreToldTheyShareAProxy) {
  ASSERT_TRUE(installer.Init(settings, seams()));
  state::Cache record = installer.Cache->Get();
  record.Agents = std::make_shared<service::Agents>();
  record.Agents->Webdriver = 2;
  ASSERT_TRUE(installer.Cache->Update(record));
  deploy::Values values = installer.Application->Values;
  values["webdriver"]["replicas"] = 2;
  for (auto engine : {runtime::EngineKind::Docker, runtime::EngineKind::Swarm}) {
    installer.Deploy = &DeployerFor(engine);
    std::ostringstream printed;
    ASSERT_TRUE(prepareTemplate(installer, values, RenderInputs{}, printed));
    bool told = printed.str().find(
                    "the 2 webdriver replicas all reach their browsers through the proxy of the "
                    "first (vek-webdriver-1)") != std::string::npos;
    EXPECT_EQ(told, engine == runtime::EngineKind::Docker) << runtime::EngineName(engine) << ": " << printed.str();
  }
  ASSERT_TRUE(lock.CleanUp());
}

// An enrolled station's unfinished install goes on with its journal: no refusal for the
// checkpoint it left, no host checks, and a failure before anything changed tells the operator
// to continue, with the journal and its station token as they were and the one-time token never
// replaced by the station's.
TEST_F(InstallerTest, AnUnfinishedInstallGoesOnFromItsJournal) {
  // Nothing listens at the service's address: the probes fail before any change.
  ASSERT_TRUE(installer.Init(settings, seams({{"VEK_GENERAL_URL", "https://127.0.0.1:9"}})));
  state::Cache record = installer.Cache->Get();
  record.TunnelID = "tunnel-7";
  record.Install = std::make_shared<state::Journal>();
  record.Install->Step = state::Journal::kStepPulled;
  record.Install->StationToken = "station-token";
  record.Install->Subnet = "10.77.0.0/24";
  ASSERT_TRUE(installer.Cache->Update(record));
  installer.Token = "one-time-token";

  Install install{installer};
  std::vector<std::string> told;
  InstallProgress progress;
  progress.Continuing = [&](const std::string& tunnel, const std::string& step) {
    told.push_back("continuing " + tunnel + " at " + step);
  };
  progress.HostChecked = [&](const std::vector<CheckResult>&) { told.push_back("host checks"); };
  progress.Probed = [&] { told.push_back("probed"); };
  auto done = install.Apply(deploy::EmptyTable(), progress);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Error.Text(), "vekConnectionFailed");
  EXPECT_EQ(done.error().Next, InstallNext::Continue);
  EXPECT_FALSE(done.error().Recorded);
  EXPECT_EQ(told, std::vector<std::string>{"continuing tunnel-7 at pulled"});
  EXPECT_EQ(installer.Token, "one-time-token");
  EXPECT_EQ(install.Subnet, "10.77.0.0/24");  // the recorded one, as the journal resumes
  auto after = installer.Cache->Get();
  ASSERT_TRUE(after.Install);
  EXPECT_EQ(after.Install->Step, state::Journal::kStepPulled);
  EXPECT_EQ(after.Install->StationToken, "station-token");
  ASSERT_TRUE(lock.CleanUp());
}

// compose that never ends is stopped at the configured limit by start and update too.
TEST_F(InstallerTest, StartAndUpdateEndComposeAtItsTimeLimit) {
  testing::WriteFile(dir / "docker", "#!/bin/sh\nexec sleep 60\n");
  ::chmod((dir / "docker").c_str(), 0755);
  auto s = seams({{"PATH", dir.Path().string() + ":/usr/bin:/bin"}});
  std::string& doc = *s.ConfigDocument;
  doc.replace(doc.find("composeCommandTimeout: 10m"), 26, "composeCommandTimeout: 1s");
  ASSERT_TRUE(installer.Init(settings, s));
  for (int update = 0; update < 2; ++update) {
    auto begun = std::chrono::steady_clock::now();
    auto ran = [&] {
      if (update) {
        auto u = NewUpdate(installer);
        u->InitUpdate(deploy::EmptyTable());
        return u->Apply(out);
      }
      auto start = NewStart(installer);
      start->InitUpdate(deploy::EmptyTable());
      return start->Run(out);
    }();
    EXPECT_TRUE(ran.Failed) << (update ? "update" : "start");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  }
  ASSERT_TRUE(lock.CleanUp());
}

// The engine's NO_PROXY: loopback and localhost always, the subnet when known, then the
// operator's entries (the option over the variable); anything that is not a plain host,
// address or CIDR is refused, never written into the engine's environment file.
TEST_F(InstallerTest, TheEnginesNoProxyList) {
  installer.ProcessEnv = base::Env(std::map<std::string, std::string>{{"VEK_NO_PROXY", " mirror.local , ::1"}});
  EXPECT_EQ(NoProxyList(installer, "").value_or("?"), "localhost,127.0.0.0/8,::1,mirror.local");
  EXPECT_EQ(NoProxyList(installer, "10.20.0.0/16").value_or("?"),
            "localhost,127.0.0.0/8,::1,10.20.0.0/16,mirror.local");
  installer.NoProxy = "*.corp.example,192.168.7.0/24";
  EXPECT_EQ(NoProxyList(installer, "").value_or("?"), "localhost,127.0.0.0/8,::1,*.corp.example,192.168.7.0/24");
  for (const char* bad : {"a\"b", "host name", "x\nHTTP_PROXY=evil", "$HOME"}) {
    installer.NoProxy = bad;
    auto refused = NoProxyList(installer, "");
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().Text().find("is not a host name, address or CIDR"), std::string::npos);
  }
}

}  // namespace
}  // namespace vek::actions
