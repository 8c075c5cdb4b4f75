// `install` as an operator runs it, against the sandbox's real engine and compose and a
// stand-in for the hosted service on loopback (HTTPS with a throw-away CA, its host names
// mapped to 127.0.0.1 in a private /etc/hosts). /etc/docker and the systemd folder are private
// to the tests' mount namespace; `systemctl` is a recording stand-in.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ranges>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/sandbox.hpp"
#include "support/build_paths.hpp"
#include "support/checkpoint_images.hpp"
#include "support/engine_sandbox.hpp"
#include "support/extra_engine.hpp"
#include "support/https_peer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vek/actions/kerberos.hpp"
#include "vek/base/host.hpp"
#include "vek/base/process.hpp"
#include "vek/base/run_lock.hpp"
#include "vek/deploy/application.hpp"
#include "vek/runtime/inventory.hpp"

namespace vek::e2e {
namespace {

using testing::Reply;
using testing::RunProgram;
using testing::Spawn;

const std::string kMember = "label=example.vek-monitoring/part-of=vek-checkpoint";
const std::vector<std::string> kServiceHosts = {"api.vek-monitoring.example", "registry.vek-monitoring.example",
                                                "scheduler.vek-monitoring.example"};
const std::string kOneTimeToken = "one-time-token-4f1e";
const std::string kStationToken = "station-token-9a7c";
const std::string kSecret = "station-secret-51d2";
const std::string kServiceRegistry = "registry.vek-monitoring.example";

std::string docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  return base::RunProcess(args, {"", std::chrono::seconds(120), true}).Output;
}

// Stands `source` over `target` for the life of the object (inside the tests' namespace).
struct BindMount {
  std::filesystem::path target;
  bool ok = false;
  BindMount(const std::filesystem::path& source, std::filesystem::path where) : target(std::move(where)) {
    ok = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (ok) ::umount(target.c_str());
  }
};

struct InstallTest : ::testing::Test {
  std::filesystem::path tmp = FreshTmpdir();
  std::filesystem::path cache = tmp / "cache";
  testing::TempDir dir;
  std::unique_ptr<testing::TestCA> ca;
  std::unique_ptr<testing::HttpsPeer> service;
  std::unique_ptr<BindMount> hosts, etcDocker, systemd;
  std::string enrolment;  // the answer to the enrolment; empty: 404
  int enrolStatus = 200;
  int endStatus = 200;
  int uninstallStatus = 204;
  int endFailures = 0;  // end reports still to answer with 500
  // Every redemption of a one-time token, by token; with refuseSecondRedemption a token is
  // taken once and refused (404) after that, as the service does.
  std::map<std::string, int> redemptions;
  bool refuseSecondRedemption = false;

  void SetUp() override {
    auto& sandbox = testing::EngineSandbox::Get();
    ASSERT_TRUE(sandbox.Ok()) << sandbox.Why();
    ca = std::make_unique<testing::TestCA>(dir.Path(), kServiceHosts);
    ASSERT_TRUE(ca->Ok);
    service = std::make_unique<testing::HttpsPeer>(*ca, testing::HttpsPeer::Mode::Tls, 443);
    ASSERT_TRUE(testing::WaitForPort(443, 2000)) << "port 443 is taken";

    std::string hostsText = "127.0.0.1 localhost\n";
    for (const auto& name : kServiceHosts) hostsText += "127.0.0.1 " + name + "\n";
    testing::WriteFile(dir / "hosts", hostsText);
    std::filesystem::create_directories(dir / "etc-docker");
    std::filesystem::create_directories(dir / "systemd");
    std::filesystem::create_directories("/etc/docker");
    std::filesystem::create_directories("/etc/systemd/system");
    hosts = std::make_unique<BindMount>(dir / "hosts", "/etc/hosts");
    etcDocker = std::make_unique<BindMount>(dir / "etc-docker", "/etc/docker");
    systemd = std::make_unique<BindMount>(dir / "systemd", "/etc/systemd/system");
    ASSERT_TRUE(hosts->ok && etcDocker->ok && systemd->ok);

    std::filesystem::create_directories(dir / "bin");
    testing::WriteFile(dir / "bin" / "systemctl",
                       "#!/bin/sh\necho \"$*\" >> " + (dir / "systemctl.log").string() + "\n");
    ::chmod((dir / "bin" / "systemctl").c_str(), 0755);

    // Every image of the defaults is on the engine already, under the service's registry name
    // (imported by the first case that needs it).
    for (const auto& image : testing::CheckpointImages())
      ASSERT_TRUE(sandbox.MakeLocal(kServiceRegistry + "/" + image)) << image;
    std::filesystem::create_directories("/opt/vek");

    enrolment = nlohmann::json{{"secret", kSecret},
                               {"token", kStationToken},
                               {"tunnelID", "tunnel-e2e-1"},
                               {"engine", "docker"},
                               {"installerMetadata", R"({\"options\":{\"activate\":true}})"},
                               {"agents", {{"cbot", 1}, {"fpm", 1}, {"jmeter2", 1}, {"jmeter4", 0}, {"webdriver", 0}}}}
                    .dump();
    service->Answer([this](const testing::Received& r) {
      if (r.Target == "/v3/stations/latest") return Reply{200, R"({"version":"24.4.2","installer":"24.4.2-RC3"})"};
      if (r.Target.rfind("/v3/stations/start-install", 0) == 0) {
        int seen = redemptions[r.Target.substr(r.Target.find("token=") + 6)]++;
        if (enrolment.empty() || (refuseSecondRedemption && seen > 0)) return Reply{404, "not found"};
        return Reply{enrolStatus, enrolment};
      }
      if (r.Target.rfind("/v3/stations/end-install", 0) == 0) {
        if (endFailures > 0) return --endFailures, Reply{500, "{}"};
        return Reply{endStatus, "{}"};
      }
      if (r.Target.rfind("/v3/stations/uninstall", 0) == 0) return Reply{uninstallStatus, ""};
      return Reply{200, ""};
    });
  }

  void TearDown() override { removeCheckpoint(); }

  // Leaves the host without the checkpoint's containers, network and volumes, for a case that
  // installs more than once.
  static void removeCheckpoint() {
    std::string ids = docker({"ps", "-aq", "--filter", kMember});
    std::stringstream list(ids);
    for (std::string id; std::getline(list, id);) docker({"rm", "-f", id});
    docker({"network", "rm", "vek-checkpoint"});
    std::stringstream volumes(docker({"volume", "ls", "-q", "--filter", kMember}));
    for (std::string name; std::getline(volumes, name);) docker({"volume", "rm", "-f", name});
  }

  // The operator's environment: the stand-in service's CA, `systemctl` the recording stand-in,
  // the registry's password; plus `extra`.
  std::map<std::string, std::string> runEnv(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"SSL_CERT_FILE", ca->CAFile.string()},
        {"PATH", (dir / "bin").string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"VEK_REGISTRY_PASSWORD", "registry-password-77e3"}};
    for (auto& [k, v] : extra) env[k] = v;
    return BaseEnv(tmp, env);
  }

  // The operator's environment with the VEK_PROXY_* variables of the tests' proxy on `port`.
  std::map<std::string, std::string> proxyEnv(int port) {
    return runEnv({{"VEK_PROXY_URL", "http://127.0.0.1:" + std::to_string(port)},
                   {"VEK_PROXY_USERNAME", "proxyuser"},
                   {"VEK_PROXY_PASSWORD", "proxy_pw-42"}});
  }

  // The program with `args`, in English unless they choose another language.
  testing::Ran run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   const std::string& input = "") {
    if (args.empty() || args[0] != "--lang") args.insert(args.begin(), {"--lang", "en"});
    return RunProgram(Spawn{testing::kProgram, args, env.empty() ? runEnv() : env}, input);
  }

  testing::Ran install(std::vector<std::string> extraArgs, const std::string& input = "") {
    extraArgs.insert(extraArgs.begin(), "install");
    return run(extraArgs, {}, input);
  }

  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : service->Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  static std::string log() { return testing::ReadFile(LogFolder() / "vek-installer.log"); }

  // A command's JSON output, checked against its documented schema (docs/) by a JSON Schema
  // validator.
  nlohmann::json validated(const std::string& output, const std::string& schema) {
    testing::WriteFile(dir / "output.json", output);
    auto valid = base::RunProcess(
        {"python3", "-c",
         "import json,sys,jsonschema; jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))",
         (dir / "output.json").string(), std::string(testing::kSourceDir) + "/docs/" + schema},
        {"", std::chrono::seconds(60), true});
    EXPECT_TRUE(valid.Ok()) << valid.Output << output;
    return nlohmann::json::parse(output, nullptr, false);
  }
};

TEST_F(InstallTest, EnrolsStartsVerifiesAndReports) {
  testing::WriteFile("/etc/docker/daemon.json", R"({"data-root": "/srv/docker", "log-driver": "syslog"})");
  auto ran = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  for (const char* line : {" ✓ VEK API connection test\n ✓ VEK docker registry connection test\n ✓ VEK scheduler "
                           "endpoint connection test\n",
                           " ✓ All images were downloaded properly\n",
                           "==> Starting application components ...\n\n ✓ All components were started\n",
                           " ✓ Verify instalation completed! All services are running properly ...\n",
                           "Installation completed successfully, happy monitoring..."})
    EXPECT_NE(ran.Output.find(line), std::string::npos) << line << "\n" << ran.Output;

  auto requests = service->Requests();
  // The probes, the registry's login check (the registry's address is the stand-in's here), the
  // host checks' look at the service's clock, the version, the enrolment and the end report.
  ASSERT_EQ(targets(),
            (std::vector<std::string>{"HEAD /v3", "HEAD /", "POST /", "GET /v2/", "GET /v3", "GET /v3/stations/latest",
                                      "POST /v3/stations/start-install?token=" + kOneTimeToken,
                                      "POST /v3/stations/end-install?token=" + kStationToken}));
  EXPECT_EQ(requests[2].Get("Vira-Jobid"), "guu:g8jg737q-62d8-5256-81v0-244ejg5dt500");
  EXPECT_EQ(requests[2].Body, R"({"status": 0, "message": "OK"})");
  auto report = nlohmann::json::parse(requests[7].Body);
  EXPECT_EQ(report["success"], true);
  EXPECT_EQ(report["activate"], true);
  EXPECT_EQ(report["statistics"], false);
  EXPECT_EQ(report["message"], "");
  EXPECT_EQ(report["version"], "24.4.2");
  auto os = base::GetOSInfo();
  ASSERT_TRUE(os);
  auto unquote = [](std::string v) { return v.size() > 1 && v.front() == '"' ? v.substr(1, v.size() - 2) : v; };
  EXPECT_EQ(report["osVersion"], unquote((*os)["NAME"]) + " " + unquote((*os)["VERSION_ID"]));

  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["tunnelID"], "tunnel-e2e-1");
  EXPECT_EQ(stored["secret"], kSecret);
  EXPECT_EQ(stored["versions"]["installer"], "24.4.2-RC3");
  EXPECT_EQ(stored["agents"]["cbot"], 1);
  EXPECT_EQ(stored["Values"]["global"]["registry"], "registry.vek-monitoring.example");

  auto daemon = nlohmann::json::parse(testing::ReadFile("/etc/docker/daemon.json"));
  EXPECT_EQ(daemon["log-driver"], "json-file");
  EXPECT_EQ(daemon["log-opts"]["max-file"], "2");
  EXPECT_EQ(daemon["data-root"], "/srv/docker");  // the operator's own setting stays
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "restart docker\n");
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/docker-compose.yaml"));

  // The tunnel runs with the station's tunnel ID.
  std::string tunnel =
      docker({"ps", "-q", "--filter", kMember, "--filter", "label=example.vek-monitoring/name=optunnel"});
  ASSERT_FALSE(tunnel.empty());
  tunnel.pop_back();
  EXPECT_NE(docker({"inspect", "--format", "{{json .Config.Env}}", tunnel}).find("VEK_TUNNEL_ID=tunnel-e2e-1"),
            std::string::npos);

  // A second install finds the checkpoint and refuses.
  auto again = install({"--token", kOneTimeToken});
  EXPECT_EQ(again.Status, 1);
  EXPECT_NE(again.Output.find(
                " ! Installation exists, please use the update command instead of install or uninstall first\n"),
            std::string::npos)
      << again.Output;

  for (const std::string& secret : {kOneTimeToken, kStationToken, kSecret, std::string("registry-password-77e3")}) {
    EXPECT_EQ(ran.Output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }
}

// Without --activate, a station whose options ask for it asks the operator, in the chosen
// language (every language's letters: the unit tests).
TEST_F(InstallTest, ActivationQuestionTakesTheLanguagesYesLetter) {
  auto ran = run({"--lang", "fr", "install", "--token", kOneTimeToken}, {}, "O\n");
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  auto report = nlohmann::json::parse(service->Requests().back().Body);
  EXPECT_EQ(report["activate"], true);
}

// Images come from a real registry with a password, with the credentials of the environment.
TEST_F(InstallTest, PullsFromTheRegistryWithItsCredentials) {
  auto& sandbox = testing::EngineSandbox::Get();
  const std::string registry = sandbox.Registry();
  ASSERT_TRUE(sandbox.Publish(registry + "/redis:6"));
  ASSERT_TRUE(sandbox.Publish(registry + "/asset-cleaner:0.0.1"));
  for (const auto& image : testing::CheckpointImages()) {
    if (image == "redis:6" || image == "asset-cleaner:0.0.1") continue;
    ASSERT_TRUE(sandbox.MakeLocal(registry + "/" + image)) << image;
  }
  // The installer trusts both the service's CA and the registry's (the registry is probed too).
  testing::WriteFile(dir / "both.crt", testing::ReadFile(ca->CAFile) + testing::ReadFile(sandbox.CAFile()));
  auto env = runEnv({{"SSL_CERT_FILE", (dir / "both.crt").string()},
                     {"VEK_GENERAL_REGISTRY_URL", "https://" + registry},
                     {"VEK_REGISTRY_USERNAME", sandbox.User()},
                     {"VEK_REGISTRY_PASSWORD", sandbox.Password()}});
  auto ran = run({"install", "--token", kOneTimeToken, "--activate"}, env);
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find(" Downloading images... 100% [" + std::string(50, '=') + "] (2/2)\n"), std::string::npos)
      << ran.Output;
  EXPECT_GT(sandbox.ManifestRequests("redis:6"), 0);
  EXPECT_GT(sandbox.ManifestRequests("asset-cleaner:0.0.1"), 0);
  EXPECT_EQ(ran.Output.find(sandbox.Password()), std::string::npos);
  EXPECT_EQ(log().find(sandbox.Password()), std::string::npos);

  // An update whose images are all there asks the registry for nothing. The registry writes
  // its access log a little later: count once it has settled.
  auto settled = [&] {
    int before = -1;
    for (int now = sandbox.ManifestRequests("redis:6"); now != before; now = sandbox.ManifestRequests("redis:6")) {
      before = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return before;
  };
  int before = settled();
  auto updated = run({"update"}, env);
  ASSERT_EQ(updated.Status, 0) << updated.Output;
  EXPECT_EQ(settled(), before);

  // An image the engine lost is planned as a pull with its size from the registry's manifest.
  docker({"rmi", "-f", registry + "/asset-cleaner:0.0.1"});
  auto planned = run({"update", "--dry-run"}, env);
  ASSERT_EQ(planned.Status, 0) << planned.Output;
  EXPECT_TRUE(std::regex_search(planned.Output, std::regex("images +pull +" + registry +
                                                           "/asset-cleaner:0\\.0\\.1: not on the engine "
                                                           "\\([0-9.]+ [KMG]iB compressed\\)")))
      << planned.Output;
  docker({"rmi", "-f", registry + "/redis:6", registry + "/asset-cleaner:0.0.1"});
}

// `status` tells a host without a checkpoint, a healthy one and a degraded one apart by its exit
// status, as text and as JSON of the documented shape on standard output alone.
TEST_F(InstallTest, StatusTellsNotInstalledHealthyAndDegraded) {
  auto status = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--lang", "en", "status"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(Spawn{testing::kProgram, args, runEnv(), std::nullopt, false, (dir / "status.err").string()});
  };
  // The JSON of a run, checked against the documented schema by a JSON Schema validator.
  auto document = [&](const testing::Ran& ran) { return validated(ran.Output, "status-v1.schema.json"); };

  auto none = status();
  EXPECT_EQ(none.Status, 1) << none.Output;
  EXPECT_NE(none.Output.find("No checkpoint is installed on this host"), std::string::npos) << none.Output;
  EXPECT_NE(none.Output.find("Next: run install with the station's one-time token"), std::string::npos);
  auto noneJSON = document(status({"--output", "json"}));
  EXPECT_EQ(noneJSON["state"], "not-installed");
  // Every other line (the preparation's) went to standard error.
  EXPECT_NE(testing::ReadFile(dir / "status.err").find("Loading configuration"), std::string::npos);
  // Looking writes nothing: not even the empty cache a changing command's first run makes.
  EXPECT_FALSE(std::filesystem::exists(cache / "cache.json"));

  ASSERT_EQ(install({"--token", kOneTimeToken, "--activate"}).Status, 0);
  std::size_t served = service->Requests().size();
  auto healthy = status();
  EXPECT_EQ(healthy.Status, 0) << healthy.Output;
  for (const char* line : {"==> Checkpoint status", "    Station: tunnel-e2e-1", "    The station was activated",
                           "    Network: vek-checkpoint, subnet ", "    Last install step: finished", "    ✓ redis ",
                           "registry.vek-monitoring.example/redis:6@", " ✓ Healthy: all "})
    EXPECT_NE(healthy.Output.find(line), std::string::npos) << line << "\n" << healthy.Output;
  auto healthyJSON = document(status({"--output", "json"}));
  EXPECT_EQ(healthyJSON["state"], "healthy");
  EXPECT_EQ(healthyJSON["exitStatus"], 0);
  EXPECT_EQ(healthyJSON["station"]["tunnelID"], "tunnel-e2e-1");
  EXPECT_EQ(healthyJSON["station"]["activated"], true);
  EXPECT_EQ(healthyJSON["network"]["name"], "vek-checkpoint");
  EXPECT_TRUE(healthyJSON["next"].is_null());
  bool sawRedis = false;
  for (const auto& s : healthyJSON["services"])
    if (s["name"] == "redis") {
      sawRedis = true;
      EXPECT_EQ(s["state"], "running");
      EXPECT_EQ(s["image"], kServiceRegistry + "/redis:6");
      EXPECT_TRUE(s["digest"].get<std::string>().starts_with("sha256:")) << s;
      EXPECT_TRUE(s["problem"].is_null());
    }
  EXPECT_TRUE(sawRedis) << healthyJSON.dump(2);
  // From the cache and the engine only: the service heard nothing.
  EXPECT_EQ(service->Requests().size(), served);

  // Another run holds the run lock (an install or update under way): status, check and doctor
  // only look, and take no lock that would stop either of them; a changing command still waits
  // its turn.
  {
    base::RunLock held(tmp);
    ASSERT_TRUE(held.createLock());
    auto beside = status();
    EXPECT_EQ(beside.Status, 0) << beside.Output;
    EXPECT_NE(beside.Output.find(" ✓ Healthy: all "), std::string::npos) << beside.Output;
    auto checked = run({"check"});
    EXPECT_EQ(checked.Output.find("the previous lock file exists"), std::string::npos) << checked.Output;
    auto collected = run({"doctor", "--output", (dir / "beside.tar.gz").string()});
    EXPECT_EQ(collected.Status, 0) << collected.Output;
    EXPECT_TRUE(std::filesystem::exists(tmp / base::kLockFileName));
    auto stopped = run({"stop"});
    EXPECT_EQ(stopped.Status, 1) << stopped.Output;
    EXPECT_NE(stopped.Output.find("the previous lock file exists"), std::string::npos) << stopped.Output;
    ASSERT_TRUE(held.CleanUp());
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / base::kLockFileName));

  // An engine that cannot be reached: the state is unknown (its own exit status), with the reason,
  // not "not installed".
  {
    auto env = runEnv({{"DOCKER_HOST", "unix://" + (dir / "no-engine.sock").string()}});
    auto blind = RunProgram(Spawn{testing::kProgram, {"--lang", "en", "status"}, env});
    EXPECT_EQ(blind.Status, 3) << blind.Output;
    EXPECT_NE(blind.Output.find(" ! The checkpoint's state is unknown: "), std::string::npos) << blind.Output;
    EXPECT_NE(blind.Output.find("no-engine.sock"), std::string::npos) << blind.Output;
    EXPECT_EQ(blind.Output.find("No checkpoint is installed"), std::string::npos) << blind.Output;
    auto blindJSON = RunProgram(Spawn{testing::kProgram,
                                      {"--lang", "en", "status", "--output", "json"},
                                      env,
                                      std::nullopt,
                                      false,
                                      (dir / "status.err").string()});
    EXPECT_EQ(blindJSON.Status, 3);
    auto unknown = document(blindJSON);
    EXPECT_EQ(unknown["state"], "unknown");
    EXPECT_EQ(unknown["exitStatus"], 3);
    EXPECT_NE(unknown["unknown"].get<std::string>().find("no-engine.sock"), std::string::npos) << unknown.dump(2);
  }

  // One service stopped: degraded, named, with what to do.
  std::string redis = docker({"ps", "-q", "--filter", "label=example.vek-monitoring/name=redis"});
  ASSERT_FALSE(redis.empty());
  docker({"stop", redis.substr(0, redis.find('\n'))});
  auto degraded = status();
  EXPECT_EQ(degraded.Status, 2) << degraded.Output;
  EXPECT_NE(degraded.Output.find("    ! redis "), std::string::npos) << degraded.Output;
  EXPECT_NE(degraded.Output.find(" * Degraded: "), std::string::npos) << degraded.Output;
  EXPECT_NE(degraded.Output.find("  exited with code "), std::string::npos) << degraded.Output;
  EXPECT_NE(degraded.Output.find("Next: read the failing services' output"), std::string::npos) << degraded.Output;
  auto degradedJSON = document(status({"--output", "json"}));
  EXPECT_EQ(degradedJSON["state"], "degraded");
  EXPECT_EQ(degradedJSON["exitStatus"], 2);
  docker({"start", redis.substr(0, redis.find('\n'))});

  // A container removed altogether: what the stored values run says it is missing.
  std::string cbot = docker({"ps", "-q", "--filter", "label=example.vek-monitoring/name=cbot"});
  ASSERT_FALSE(cbot.empty());
  docker({"rm", "-f", cbot.substr(0, cbot.find('\n'))});
  auto missing = status();
  EXPECT_EQ(missing.Status, 2) << missing.Output;
  EXPECT_NE(missing.Output.find("    ! cbot "), std::string::npos) << missing.Output;
  EXPECT_NE(missing.Output.find("no container, though the stored values run one"), std::string::npos) << missing.Output;
  auto missingJSON = document(status({"--output", "json"}));
  bool sawCbot = false;
  for (const auto& s : missingJSON["services"])
    if (s["name"] == "cbot") sawCbot = s["state"] == "missing";
  EXPECT_TRUE(sawCbot) << missingJSON.dump(2);

  // The stored values say another image than the container runs (a run that saved them and
  // stopped before compose): the drift is named, and start mends it.
  ASSERT_EQ(run({"start"}).Status, 0);
  const std::string next = kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next";
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(next));
  auto record = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  record["Values"]["cbot"]["image"]["tag"] = "e2e-next";
  testing::WriteFile(cache / "cache.json", record.dump());
  auto drifted = status();
  EXPECT_EQ(drifted.Status, 2) << drifted.Output;
  for (const std::string& line :
       {"differs from the stored values: image " + kServiceRegistry + "/debian12/vek-pop-cbot:24.4.2-prod → " + next,
        std::string("Next: run start: it brings the services whose containers differ")})
    EXPECT_NE(drifted.Output.find(line), std::string::npos) << line << "\n" << drifted.Output;
  ASSERT_EQ(run({"start"}).Status, 0);
  EXPECT_EQ(status().Status, 0);

  auto refused = status({"--output", "yaml"});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(testing::ReadFile(dir / "status.err").find("--output takes text or json"), std::string::npos);
}

// `check` passes a ready host and fails the right check, with its remedy, for a stopped engine,
// a wrong registry password, a proxy that refuses the tunnel and a subnet that is taken; an
// install whose checks fail stops before the enrolment.
TEST_F(InstallTest, CheckTellsWhatIsNotReadyAndInstallStopsOnIt) {
  auto check = [&](std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"--lang", "en", "check"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(Spawn{testing::kProgram, args, runEnv(env), std::nullopt, false, (dir / "check.err").string()});
  };
  auto verdicts = [&](const testing::Ran& ran) {
    auto j = validated(ran.Output, "check-v1.schema.json");
    std::map<std::string, std::string> out;  // name -> verdict, a failure wins
    for (const auto& c : j.value("checks", nlohmann::json::array()))
      if (out[c["name"]] != "fail") out[c["name"]] = c["verdict"];
    return std::pair{j, out};
  };

  auto ready = check();
  EXPECT_EQ(ready.Status, 0) << ready.Output;
  for (const char* line : {"==> Host readiness", " ✓ Engine: Docker ", " ✓ Compose: docker compose 2.",
                           " ✓ Connection: https://api.vek-monitoring.example/v3 answered",
                           " ✓ Clock: ", " ✓ The host is ready for a checkpoint"})
    EXPECT_NE(ready.Output.find(line), std::string::npos) << line << "\n" << ready.Output;
  auto [readyJSON, readyVerdicts] = verdicts(check({"--output", "json"}));
  EXPECT_EQ(readyJSON["ready"], true);
  EXPECT_EQ(readyVerdicts["engine"], "pass");
  EXPECT_EQ(readyVerdicts["dns"], "pass");

  // The engine stopped (nothing listens where DOCKER_HOST points).
  auto stopped = check({}, {{"DOCKER_HOST", "unix://" + (dir / "no-engine.sock").string()}});
  EXPECT_EQ(stopped.Status, 1) << stopped.Output;
  EXPECT_NE(stopped.Output.find("start the Docker engine (systemctl start docker)"), std::string::npos)
      << stopped.Output;
  EXPECT_NE(testing::ReadFile(dir / "check.err").find(" ! Engine: "), std::string::npos);

  // A registry that refuses the login.
  auto& sandbox = testing::EngineSandbox::Get();
  testing::WriteFile(dir / "both.crt", testing::ReadFile(ca->CAFile) + testing::ReadFile(sandbox.CAFile()));
  auto [wrongJSON, wrongVerdicts] =
      verdicts(check({"--output", "json"}, {{"SSL_CERT_FILE", (dir / "both.crt").string()},
                                            {"VEK_GENERAL_REGISTRY_URL", "https://" + sandbox.Registry()},
                                            {"VEK_REGISTRY_USERNAME", sandbox.User()},
                                            {"VEK_REGISTRY_PASSWORD", "not-the-password"}}));
  EXPECT_EQ(wrongJSON["ready"], false);
  EXPECT_EQ(wrongVerdicts["registry-login"], "fail");
  EXPECT_EQ(wrongJSON.dump().find("not-the-password"), std::string::npos);

  // A proxy in force that refuses the tunnel (a wrong password for it in the cache).
  testing::TempDir proxyDir;
  testing::TinyProxy proxy(proxyDir.Path(), "proxyuser", "proxy_pw-42");
  ASSERT_TRUE(proxy.Ok());
  std::filesystem::create_directories(cache);
  const std::string port = std::to_string(proxy.Port());
  testing::WriteFile(cache / "cache.json", R"({"proxy":{"scheme":"http","host":"127.0.0.1:)" + port +
                                               R"(","hostname":"127.0.0.1","port":")" + port +
                                               R"(","path":"","username":"proxyuser","password":"wrong-pw"}})");
  auto refused = check();
  EXPECT_EQ(refused.Status, 1) << refused.Output;
  EXPECT_NE(refused.Output.find("the proxy refused the way to api.vek-monitoring.example"), std::string::npos)
      << refused.Output;
  EXPECT_EQ(refused.Output.find("wrong-pw"), std::string::npos);
  std::filesystem::remove(cache / "cache.json");

  // A subnet an engine network holds already; install with it stops before the enrolment.
  docker({"network", "create", "--subnet", "10.231.7.0/24", "vek-check-taken"});
  auto taken = check({"--subnet", "10.231.0.0/16"});
  EXPECT_EQ(taken.Status, 1) << taken.Output;
  // The failed check's line is on standard error, its remedy on standard output.
  std::string errors = testing::ReadFile(dir / "check.err");
  // (The network's bridge gives the host a route to it as well; either names the taken range.)
  EXPECT_NE(errors.find(" ! Subnet: 10.231.0.0/16 overlaps 10.231.7.0/24 ("), std::string::npos) << errors;
  EXPECT_NE(taken.Output.find("choose another range with --subnet"), std::string::npos) << taken.Output;
  auto install = run({"install", "--token", kOneTimeToken, "--activate", "--subnet", "10.231.0.0/16"});
  EXPECT_EQ(install.Status, 1) << install.Output;
  EXPECT_NE(install.Output.find("The host is not ready for the checkpoint"), std::string::npos) << install.Output;
  for (const auto& request : service->Requests())
    EXPECT_EQ(request.Target.find("start-install"), std::string::npos) << request.Target;
  docker({"network", "rm", "vek-check-taken"});
}

// `doctor` on a checkpoint installed with known secrets: one 0600 file that lists what it holds,
// and none of the secrets anywhere in it, byte for byte.
TEST_F(InstallTest, DoctorBundlesWhatSupportNeedsWithoutASecret) {
  const std::string valuesToken = "values-token-3c1d", proxyPassword = "proxy_pw-42";
  testing::TempDir proxyDir;
  testing::TinyProxy proxy(proxyDir.Path(), "proxyuser", proxyPassword);
  ASSERT_TRUE(proxy.Ok());
  auto env = proxyEnv(proxy.Port());
  // Secrets under keys that only name one, a token of digits (a number once read) and a
  // password that JSON writes escaped.
  const std::string digitsToken = "123456789", quotedPassword = "pa\"ss\\word-9";
  auto installed = run({"install", "--token", kOneTimeToken, "--activate", "--proxy", "--proxy-input", "env", "--set",
                        "cbot.configuration.apiToken=" + valuesToken, "--set", "rurevido.token=" + digitsToken, "--set",
                        "cbot.configuration.dbPassword=pa\"ss\\\\word-9"},
                       env);
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  // The value set on the command line is not written in clear where the run tells of it.
  for (const std::string& secret : {valuesToken, digitsToken})
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  EXPECT_NE(log().find("cbot.configuration.apiToken=***"), std::string::npos);

  const auto bundle = dir / "support.tar.gz";
  auto ran = run({"doctor", "--output", bundle.string()});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  auto listed = ran.Output.find("status.json");
  auto path = ran.Output.find("Send this file to support: " + bundle.string());
  EXPECT_NE(listed, std::string::npos) << ran.Output;
  EXPECT_LT(listed, path) << ran.Output;
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::create_directories(dir / "unpacked");
  ASSERT_TRUE(base::RunProcess({"tar", "-xzf", bundle.string(), "-C", (dir / "unpacked").string()}).Ok());
  int files = 0;
  bool sawRedisLog = false, sawCache = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "unpacked")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string content = testing::ReadFile(entry.path());
    for (const std::string& secret :
         {kOneTimeToken, kStationToken, kSecret, std::string("registry-password-77e3"), valuesToken, proxyPassword,
          digitsToken, quotedPassword, std::string(R"(pa\"ss\\word-9)")})
      EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
    sawRedisLog |= entry.path().filename() == "redis.log";
    sawCache |= entry.path().filename() == "cache.json" && content.find("tunnel-e2e-1") != std::string::npos;
  }
  EXPECT_GT(files, 10);
  EXPECT_TRUE(sawRedisLog);
  EXPECT_TRUE(sawCache);
  EXPECT_TRUE(std::filesystem::exists(dir / "unpacked" / "vek-doctor" / "check.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "unpacked" / "vek-doctor" / "vek-installer.log"));
  // The cache is masked by key: the fields stay readable, their secrets do not.
  auto stored = nlohmann::json::parse(testing::ReadFile(dir / "unpacked" / "vek-doctor" / "cache.json"));
  EXPECT_EQ(stored["Values"]["rurevido"]["token"], "***");
  EXPECT_EQ(stored["journal"]["stationToken"], "***");
  EXPECT_EQ(stored["tunnelID"], "tunnel-e2e-1");

  // "-" is no file name here: refused before anything is collected.
  auto dash = run({"doctor", "-o", "-"});
  EXPECT_EQ(dash.Status, 1) << dash.Output;
  EXPECT_NE(dash.Output.find("doctor writes the bundle to a file, not to standard output"), std::string::npos)
      << dash.Output;
  EXPECT_EQ(dash.Output.find("Initialization"), std::string::npos) << dash.Output;
}

// A login the registry refuses stops the install before the enrolment: the token stays unspent.
TEST_F(InstallTest, AWrongRegistryPasswordStopsTheInstallBeforeTheEnrolment) {
  auto& sandbox = testing::EngineSandbox::Get();
  testing::WriteFile(dir / "both.crt", testing::ReadFile(ca->CAFile) + testing::ReadFile(sandbox.CAFile()));
  const std::string wrong = "not-the-password-5d1";
  auto env = runEnv({{"SSL_CERT_FILE", (dir / "both.crt").string()},
                     {"VEK_GENERAL_REGISTRY_URL", "https://" + sandbox.Registry()},
                     {"VEK_REGISTRY_USERNAME", sandbox.User()},
                     {"VEK_REGISTRY_PASSWORD", wrong}});
  auto ran = run({"install", "--token", kOneTimeToken, "--activate"}, env);
  EXPECT_EQ(ran.Status, 1) << ran.Output;
  EXPECT_NE(ran.Output.find(" ! The registry https://" + sandbox.Registry() + " refused the login of " +
                            sandbox.User() + ": set VEK_REGISTRY_USERNAME and VEK_REGISTRY_PASSWORD"),
            std::string::npos)
      << ran.Output;
  EXPECT_NE(ran.Output.find("the one-time token was not used"), std::string::npos) << ran.Output;
  for (const auto& request : service->Requests())
    EXPECT_EQ(request.Target.find("start-install"), std::string::npos) << request.Target;
  EXPECT_EQ(ran.Output.find(wrong), std::string::npos);
  EXPECT_EQ(log().find(wrong), std::string::npos);
}

// An engine whose data root has no room for the images stops the install before the
// enrolment, with the free and the needed space; nothing is pulled.
TEST_F(InstallTest, AnEngineWithoutRoomStopsTheInstallBeforeTheEnrolment) {
  auto& sandbox = testing::EngineSandbox::Get();
  const std::string registry = sandbox.Registry();
  ASSERT_TRUE(sandbox.Publish(registry + "/redis:6"));
  testing::ExtraEngine small(dir / "small-engine", {.DataRootMiB = 64});
  ASSERT_TRUE(small.Ok()) << small.Why();
  testing::WriteFile(dir / "both.crt", testing::ReadFile(ca->CAFile) + testing::ReadFile(sandbox.CAFile()));
  auto env = runEnv({{"SSL_CERT_FILE", (dir / "both.crt").string()},
                     {"DOCKER_HOST", small.Host()},
                     {"VEK_GENERAL_REGISTRY_URL", "https://" + registry},
                     {"VEK_REGISTRY_USERNAME", sandbox.User()},
                     {"VEK_REGISTRY_PASSWORD", sandbox.Password()}});
  auto ran = run({"install", "--token", kOneTimeToken, "--activate"}, env);
  EXPECT_EQ(ran.Status, 1) << ran.Output;
  EXPECT_NE(ran.Output.find(" ! The engine's data root " + small.DataRoot().string() +
                            " has 64 MiB free, and the "
                            "images need about 5"),
            std::string::npos)
      << ran.Output;
  EXPECT_NE(ran.Output.find("the one-time token was not used"), std::string::npos) << ran.Output;
  for (const auto& request : service->Requests())
    EXPECT_EQ(request.Target.find("start-install"), std::string::npos) << request.Target;
  EXPECT_EQ(ran.Output.find("Downloading images"), std::string::npos) << ran.Output;
  EXPECT_GT(sandbox.ManifestRequests("redis:6"), 0);
  // The images the registry does not hold are named in the log as not counted; the browsers'
  // images, which the station's agents may need, are among those weighed before the enrolment.
  EXPECT_NE(log().find("its size is not counted"), std::string::npos);
  EXPECT_NE(log().find("vek/browsers/firefox:124.0-24.4"), std::string::npos);
  EXPECT_EQ(log().find(sandbox.Password()), std::string::npos);
}

// An image the registry cannot give ends the install with the engine's reason and a report of failure.
TEST_F(InstallTest, AFailedPullIsReported) {
  docker({"rmi", "registry.vek-monitoring.example/redis:6"});
  auto ran = install({"--token", kOneTimeToken, "--activate"});
  EXPECT_EQ(ran.Status, 1);
  EXPECT_NE(ran.Output.find("registry.vek-monitoring.example"), std::string::npos) << ran.Output;
  EXPECT_EQ(ran.Output.find("All images were downloaded properly"), std::string::npos);
  auto report = nlohmann::json::parse(service->Requests().back().Body);
  EXPECT_EQ(service->Requests().back().Target, "/v3/stations/end-install?token=" + kStationToken);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["activate"], false);
  // A second attempt finds daemon.json as the first one left it: the engine (and every other
  // container on the host) is not restarted again.
  auto again = install({"--token", kOneTimeToken, "--activate"});
  EXPECT_EQ(again.Status, 1);
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "restart docker\n");
}

// A service that does not keep running is named with its state, its last lines (masked) go to
// the log, the service hears of a failed installation, and the run ends with status 1.
TEST_F(InstallTest, AServiceThatExitsIsReportedAsAFailedInstallation) {
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalExiting("registry.vek-monitoring.example/redis:6",
                                                             "redis-gives-up registry-password-77e3"));
  // The engine restarts the service at once, so for a few milliseconds now and then it runs: a
  // check that falls into such a moment sees every service running. A few tries, each reported
  // consistently, show the failure.
  bool seenFailing = false;
  for (int attempt = 0; attempt < 3 && !seenFailing; ++attempt) {
    removeCheckpoint();
    std::filesystem::remove_all(cache);  // a new host: no station on record
    auto ran = install({"--token", kOneTimeToken, "--activate"});
    auto report = nlohmann::json::parse(service->Requests().back().Body);
    seenFailing = report["success"] == false;
    if (!seenFailing) continue;
    EXPECT_EQ(ran.Status, 1) << ran.Output;
    EXPECT_NE(ran.Output.find(" ! Some services are not running properly.\n"), std::string::npos) << ran.Output;
    EXPECT_NE(ran.Output.find(" ! redis: "), std::string::npos) << ran.Output;
    EXPECT_NE(ran.Output.find("exit code 3"), std::string::npos) << ran.Output;
    EXPECT_NE(ran.Output.find("not activated. Once the cause is mended, run the same install command again"),
              std::string::npos)
        << ran.Output;
    EXPECT_EQ(ran.Output.find("completed successfully"), std::string::npos) << ran.Output;
    EXPECT_EQ(report["activate"], false);
    EXPECT_NE(log().find("redis-gives-up ***"), std::string::npos) << log();
    EXPECT_EQ(log().find("registry-password-77e3"), std::string::npos);
  }
  EXPECT_TRUE(seenFailing);
}

// A service that runs for a few seconds and then exits (and is restarted, and exits again)
// passes a single look; the wait for the settle window catches it, names it with its last
// lines on screen, and the service hears of a failed installation.
TEST_F(InstallTest, AServiceThatExitsAfterAFewSecondsFailsTheWait) {
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalExitingAfter("registry.vek-monitoring.example/redis:6", 3,
                                                                  "redis-late-exit registry-password-77e3"));
  auto ran = install({"--token", kOneTimeToken, "--activate", "--settle", "10s", "--wait-timeout", "90s"});
  EXPECT_EQ(ran.Status, 1) << ran.Output;
  EXPECT_NE(ran.Output.find("Waiting up to 90s for every service to run, stay up for 10s and be healthy ..."),
            std::string::npos)
      << ran.Output;
  EXPECT_NE(ran.Output.find(" ! Some services are not running properly.\n"), std::string::npos) << ran.Output;
  EXPECT_NE(ran.Output.find(" ! redis: "), std::string::npos) << ran.Output;
  EXPECT_NE(ran.Output.find("    redis-late-exit ***\n"), std::string::npos) << ran.Output;
  EXPECT_EQ(ran.Output.find("registry-password-77e3"), std::string::npos) << ran.Output;
  EXPECT_EQ(ran.Output.find("completed successfully"), std::string::npos) << ran.Output;
  auto report = nlohmann::json::parse(service->Requests().back().Body);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["activate"], false);
}

// A health check that never passes fails the wait when its limit ends, names the service and
// reports a failed installation; once the image is mended the same command finishes, waiting
// for a check that passes after a while.
TEST_F(InstallTest, AHealthCheckIsWaitedForAndOneThatNeverPassesFailsAtTheLimit) {
  auto& engine = testing::EngineSandbox::Get();
  const std::string redis = "registry.vek-monitoring.example/redis:6";
  ASSERT_TRUE(engine.MakeLocalHealthyAfter(redis, -1));
  auto sick = install({"--token", kOneTimeToken, "--activate", "--settle", "2s", "--wait-timeout", "10s"});
  EXPECT_EQ(sick.Status, 1) << sick.Output;
  const std::string named = " ! redis: running, exit code 0, restarted 0 times (unhealthy)\n";
  auto first = sick.Output.find(named);
  ASSERT_NE(first, std::string::npos) << sick.Output;
  auto report = nlohmann::json::parse(service->Requests().back().Body);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["activate"], false);
  // The summary repeats it and says how to go on.
  auto summary = sick.Output.find("==> Summary of this run");
  ASSERT_NE(summary, std::string::npos) << sick.Output;
  EXPECT_NE(sick.Output.find(named, summary), std::string::npos) << sick.Output;
  EXPECT_NE(sick.Output.find("Station: "), std::string::npos) << sick.Output;
  EXPECT_NE(
      sick.Output.find("Next: once the cause above is mended, run the same install command again to continue", summary),
      std::string::npos)
      << sick.Output;

  // Long enough for the first look to find the check still starting.
  ASSERT_TRUE(engine.MakeLocalHealthyAfter(redis, 12));
  auto late = install({"--token", kOneTimeToken, "--activate", "--settle", "2s", "--wait-timeout", "60s"});
  ASSERT_EQ(late.Status, 0) << late.Output;
  auto starting = late.Output.find("    redis: running, starting, 0 restarts\n");
  auto healthy = late.Output.find("    redis: running, healthy, 0 restarts\n");
  EXPECT_NE(healthy, std::string::npos) << late.Output;
  // Whether a look falls into the 12 s before the check passes depends on how long compose
  // takes to start the rest (it may wait for redis's health itself); when one does, it says so
  // before the healthy line.
  if (starting != std::string::npos) {
    EXPECT_LT(starting, healthy) << late.Output;
  }
  report = nlohmann::json::parse(service->Requests().back().Body);
  EXPECT_EQ(report["success"], true);
  EXPECT_EQ(report["activate"], true);
  auto clean = late.Output.find("==> Summary of this run");
  ASSERT_NE(clean, std::string::npos) << late.Output;
  EXPECT_NE(late.Output.find("No warnings or errors", clean), std::string::npos) << late.Output;
  EXPECT_EQ(late.Output.find("Next: ", clean), std::string::npos) << late.Output;
  ASSERT_TRUE(engine.MakeLocal(redis));
}

// A cache whose place is taken (a folder there) cannot be read or written: the install is
// refused before anything is asked or changed, naming the file, never shown as saved.
TEST_F(InstallTest, ACacheThatCannotBeWrittenFailsTheInstall) {
  std::filesystem::create_directories(cache / "cache.json");  // the file's place is taken
  auto ran = install({"--token", kOneTimeToken, "--activate"});
  EXPECT_EQ(ran.Status, 1) << ran.Output;
  EXPECT_NE(ran.Output.find(" ! the installer cache " + (cache / "cache.json").string() + " cannot be read"),
            std::string::npos)
      << ran.Output;
  EXPECT_EQ(ran.Output.find(" ✓ Saving cache data"), std::string::npos) << ran.Output;
  EXPECT_EQ(ran.Output.find("completed successfully"), std::string::npos) << ran.Output;
  EXPECT_TRUE(service->Requests().empty());
  std::filesystem::remove_all(cache / "cache.json");
}

// Compose cannot start a service: the install fails with its own message after reporting.
TEST_F(InstallTest, AComposeFailureIsReported) {
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalBroken("registry.vek-monitoring.example/redis:6"));
  auto ran = install({"--token", kOneTimeToken, "--activate"});
  EXPECT_EQ(ran.Status, 1);
  EXPECT_NE(
      ran.Output.find(" ! Instalation failed, can not start containers, please check the log for more information\n"),
      std::string::npos)
      << ran.Output;
  EXPECT_EQ(ran.Output.find("All components were started"), std::string::npos);
  auto report = nlohmann::json::parse(service->Requests().back().Body);
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["activate"], false);
  // The report was taken (200), which also removes the rendered files.
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));
}

// Everything of the checkpoint's containers' environments, one text.
std::string containerEnvironments() {
  std::string all;
  std::stringstream ids(docker({"ps", "-q", "--filter", kMember}));
  for (std::string id; std::getline(ids, id);) all += docker({"inspect", "--format", "{{json .Config.Env}}", id});
  return all;
}

int countOf(const std::string& name) {
  std::string ids = docker({"ps", "-q", "--filter", kMember, "--filter", "label=example.vek-monitoring/name=" + name});
  return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

// The requests the stand-in service received whose target starts with `prefix`.
std::vector<testing::Received> requestsTo(testing::HttpsPeer& service, const std::string& prefix) {
  std::vector<testing::Received> out;
  for (auto& r : service.Requests())
    if (r.Target.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

constexpr const char* kHowToContinue = "run the same install command again (the token is not needed again)";

// A failure after the enrolment leaves a recorded install: the same command, without a token,
// goes on with the station (no second redemption) and finishes; uninstall then tells the
// service with the recorded station token.
TEST_F(InstallTest, AnInstallThatFailedAfterTheEnrolmentIsFinishedByTheSameCommand) {
  refuseSecondRedemption = true;
  docker({"rmi", "registry.vek-monitoring.example/redis:6"});
  auto failed = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(failed.Status, 1) << failed.Output;
  EXPECT_NE(failed.Output.find(kHowToContinue), std::string::npos) << failed.Output;
  EXPECT_NE(failed.Output.find("Image registry.vek-monitoring.example/redis:6 could not be pulled"), std::string::npos)
      << failed.Output;
  auto journal = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["journal"];
  EXPECT_EQ(journal["step"], "enrolled");
  EXPECT_EQ(journal["stationToken"], kStationToken);

  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(kServiceRegistry + "/redis:6"));
  auto finished = install({"--activate"});
  ASSERT_EQ(finished.Status, 0) << finished.Output;
  EXPECT_NE(finished.Output.find("Continuing the earlier installation of station tunnel-e2e-1 (last step done: "
                                 "enrolled). The station is enrolled already: no token is redeemed again."),
            std::string::npos)
      << finished.Output;
  EXPECT_EQ(redemptions[kOneTimeToken], 1);
  EXPECT_EQ(requestsTo(*service, "/v3/stations/start-install").size(), 1u);
  auto reports = requestsTo(*service, "/v3/stations/end-install?token=" + kStationToken);
  ASSERT_EQ(reports.size(), 2u);  // the failure, then the success
  EXPECT_EQ(nlohmann::json::parse(reports[1].Body)["success"], true);
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["journal"]["step"], "finished");
  EXPECT_GT(countOf("optunnel"), 0);

  // Finished and running: a second install is refused as before.
  auto again = install({"--token", kOneTimeToken});
  EXPECT_EQ(again.Status, 1);
  EXPECT_NE(again.Output.find("Installation exists"), std::string::npos) << again.Output;
  // Finished and stopped: still this host's station, not a place for a second one.
  ASSERT_EQ(run({"stop"}).Status, 0);
  auto overStopped = install({"--token", "another-one-time-token"});
  EXPECT_EQ(overStopped.Status, 1);
  EXPECT_NE(overStopped.Output.find("The checkpoint of station tunnel-e2e-1 is installed on this host"),
            std::string::npos)
      << overStopped.Output;
  EXPECT_EQ(redemptions.count("another-one-time-token"), 0u);

  auto removed = run({"uninstall"});
  ASSERT_EQ(removed.Status, 0) << removed.Output;
  EXPECT_EQ(service->Requests().back().Target, "/v3/stations/uninstall?token=" + kStationToken);
  for (const auto& secret : {kStationToken, kSecret}) {
    EXPECT_EQ(finished.Output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }
}

// An end report the service did not take is sent again by the next run, which redeems nothing.
TEST_F(InstallTest, AnEndReportThatFailedIsSentAgain) {
  refuseSecondRedemption = true;
  endFailures = 1;
  auto failed = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(failed.Status, 1) << failed.Output;
  EXPECT_NE(failed.Output.find(kHowToContinue), std::string::npos) << failed.Output;
  EXPECT_NE(failed.Output.find("Can not continue with the installation process"), std::string::npos) << failed.Output;
  EXPECT_EQ(failed.Output.find("completed successfully"), std::string::npos) << failed.Output;

  auto finished = install({"--token", kOneTimeToken, "--activate"});  // the spent token is not used again
  ASSERT_EQ(finished.Status, 0) << finished.Output;
  EXPECT_EQ(redemptions[kOneTimeToken], 1);
  auto reports = requestsTo(*service, "/v3/stations/end-install");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reports[1].Body)["success"], true);
  EXPECT_EQ(nlohmann::json::parse(reports[1].Body)["activate"], true);
}

// A half install (compose could not start a service) goes as completely as a whole one: the
// containers, the journal with the cache, and the notice with the recorded station token.
TEST_F(InstallTest, UninstallRemovesAHalfInstall) {
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalBroken("registry.vek-monitoring.example/redis:6"));
  auto failed = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(failed.Status, 1) << failed.Output;
  EXPECT_NE(docker({"ps", "-aq", "--filter", kMember}), "");
  auto removed = run({"uninstall"});
  EXPECT_EQ(removed.Status, 0) << removed.Output;
  EXPECT_EQ(docker({"ps", "-aq", "--filter", kMember}), "");
  EXPECT_FALSE(std::filesystem::exists(cache / "cache.json"));
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));
  EXPECT_EQ(service->Requests().back().Target, "/v3/stations/uninstall?token=" + kStationToken);
}

// Killed dead after any step of an enrolled install, the same command finishes it: the same
// containers and stored values as a run that was never interrupted, one redemption per token.
TEST_F(InstallTest, KilledAfterAnyStepTheSameCommandFinishes) {
  refuseSecondRedemption = true;
  auto names = [] {
    std::string out = docker({"ps", "--format", "{{.Label \"example.vek-monitoring/name\"}}", "--filter", kMember});
    std::vector<std::string> list;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) list.push_back(line);
    std::sort(list.begin(), list.end());
    return list;
  };
  auto storedValues = [this] { return nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["Values"]; };
  auto clean = install({"--token", "token-clean", "--activate"});
  ASSERT_EQ(clean.Status, 0) << clean.Output;
  const auto wantNames = names();
  const auto wantValues = storedValues();
  ASSERT_FALSE(wantNames.empty());

  for (const std::string step : {"enrolled", "pulled", "started", "verified"}) {
    removeCheckpoint();
    std::filesystem::remove_all(cache);
    std::string token = "token-" + step;
    auto killed = run({"install", "--token", token, "--activate"}, runEnv({{"VEK_DEBUG_KILL_AFTER", step}}));
    EXPECT_EQ(killed.Status, 128 + SIGKILL) << step << "\n" << killed.Output;
    EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["journal"]["step"], step);
    // The next run's plan goes on from the recorded step with no token, against the containers
    // the killed run left: those it started are not made again.
    auto planned = install({"--activate", "--dry-run"});
    ASSERT_EQ(planned.Status, 0) << step << "\n" << planned.Output;
    EXPECT_NE(planned.Output.find("goes on from step " + step + ": no token is sent"), std::string::npos)
        << planned.Output;
    const bool containersLeft = step == "started" || step == "verified";
    EXPECT_EQ(planned.Output.find("  service  create") == std::string::npos, containersLeft) << planned.Output;
    EXPECT_EQ(planned.Output.find("  service  recreate"), std::string::npos) << planned.Output;
    auto finished = install({"--activate"});
    ASSERT_EQ(finished.Status, 0) << step << "\n" << finished.Output;
    EXPECT_EQ(redemptions[token], 1) << step;
    EXPECT_EQ(names(), wantNames) << step;
    EXPECT_EQ(storedValues(), wantValues) << step;
    EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env")) << step;
    EXPECT_EQ(nlohmann::json::parse(service->Requests().back().Body)["success"], true) << step;
  }
}

// An update whose service cannot start leaves the checkpoint as it was; a good update can be
// rolled back to the values before it.
TEST_F(InstallTest, AFailedUpdateBringsThePreviousCheckpointBackAndRollbackReturns) {
  auto installed = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  const std::string storedBefore = testing::ReadFile(cache / "cache.json");
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalBroken("registry.vek-monitoring.example/redis:broken"));
  auto broken = run({"update", "--set", "redis.image.tag=broken"});
  EXPECT_EQ(broken.Status, 1) << broken.Output;
  EXPECT_NE(broken.Output.find("The checkpoint as it was before the update runs again"), std::string::npos)
      << broken.Output;
  EXPECT_NE(broken.Output.find(" ! The update was rolled back: "), std::string::npos) << broken.Output;
  EXPECT_EQ(broken.Output.find("completed successfully"), std::string::npos) << broken.Output;
  EXPECT_EQ(testing::ReadFile(cache / "cache.json"), storedBefore);
  EXPECT_EQ(docker({"inspect", "--format", "{{.Config.Image}} {{.State.Status}}", "redis"}),
            "registry.vek-monitoring.example/redis:6 running\n");
  EXPECT_EQ(docker({"ps", "-aq", "--filter", kMember, "--filter", "status=exited"}), "");
  EXPECT_EQ(docker({"ps", "-aq", "--filter", kMember, "--filter", "status=created"}), "");

  // New values whose service never turns healthy: the wait names it when its limit ends, and
  // the update is rolled back as well.
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalHealthyAfter("registry.vek-monitoring.example/redis:sick", -1));
  auto sick = run({"update", "--set", "redis.image.tag=sick", "--wait-timeout", "8s"});
  EXPECT_EQ(sick.Status, 1) << sick.Output;
  EXPECT_NE(sick.Output.find(" ! redis: running, exit code 0, restarted 0 times (unhealthy)\n"), std::string::npos)
      << sick.Output;
  EXPECT_NE(sick.Output.find(" ! The update was rolled back: not running: redis"), std::string::npos) << sick.Output;
  EXPECT_NE(sick.Output.find("Next: once the cause above is mended, run update again"), std::string::npos)
      << sick.Output;
  EXPECT_EQ(testing::ReadFile(cache / "cache.json"), storedBefore);
  EXPECT_EQ(docker({"inspect", "--format", "{{.Config.Image}} {{.State.Status}}", "redis"}),
            "registry.vek-monitoring.example/redis:6 running\n");

  auto scaled = run({"update", "--set", "cbot.replicas=2"});
  ASSERT_EQ(scaled.Status, 0) << scaled.Output;
  EXPECT_EQ(countOf("cbot"), 2);
  auto back = run({"rollback"});
  ASSERT_EQ(back.Status, 0) << back.Output;
  EXPECT_EQ(countOf("cbot"), 1);
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["Values"], nlohmann::json::parse(storedBefore)["Values"]);
  EXPECT_FALSE(stored.contains("history"));
  auto nothing = run({"rollback"});
  EXPECT_EQ(nothing.Status, 1);
  EXPECT_NE(nothing.Output.find("There are no earlier values to go back to"), std::string::npos) << nothing.Output;
}

// A public checkpoint: no enrolment, the resolver created beside compose at the stored address.
TEST_F(InstallTest, PublicCheckpointWithItsResolver) {
  // One agent of each kind: the browsers' images too.
  deploy::Application app = deploy::NewApp();
  for (const auto& image : runtime::AppendBrowserImages(*app.Browsers, {}))
    ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(image)) << image;
  // Its nginx publishes port 443, and it talks to no service: the stand-in goes.
  service.reset();
  auto ran = install({"--public"});
  ASSERT_EQ(ran.Status, 0) << ran.Output << log().substr(log().size() > 3000 ? log().size() - 3000 : 0);
  EXPECT_EQ(ran.Output.find("connection test"), std::string::npos);
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["public"], true);
  std::string dnsIP = stored["dnsIP"];
  ASSERT_FALSE(dnsIP.empty()) << stored.dump();
  std::string resolver =
      docker({"inspect", "--format", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", "pdns-recursor"});
  EXPECT_EQ(resolver, dnsIP + "\n");
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));  // the exporter's token does not stay behind
  // The public profile: nginx on 443 for everyone and 80 on loopback, the exporter for this host.
  std::string nginx = docker({"ps", "-q", "--filter", kMember, "--filter", "label=example.vek-monitoring/name=nginx"});
  ASSERT_FALSE(nginx.empty());
  std::string ports = docker({"port", nginx.substr(0, nginx.find('\n'))});
  EXPECT_NE(ports.find("443/tcp -> 0.0.0.0:443"), std::string::npos) << ports;
  EXPECT_NE(ports.find("80/tcp -> 127.0.0.1:80"), std::string::npos) << ports;
  std::string exporter =
      docker({"ps", "-q", "--filter", kMember, "--filter", "label=example.vek-monitoring/name=rurevido"});
  ASSERT_FALSE(exporter.empty());
  std::string exporterEnv =
      docker({"inspect", "--format", "{{json .Config.Env}}", exporter.substr(0, exporter.find('\n'))});
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_NE(exporterEnv.find("https://" + shortHost + ".stats.vek-monitoring.example/api/status/daduvizo"),
            std::string::npos)
      << exporterEnv;
  EXPECT_NE(exporterEnv.find("AGENT-HOST=" + shortHost), std::string::npos) << exporterEnv;
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/docker-compose.yaml"));

  // A proxy for the public checkpoint keeps its profile: the exporter and the resolver's
  // address stay, and no tunnel client appears.
  auto proxied = run({"proxy", "--proxy-url", "http://127.0.0.1:3128"});
  ASSERT_EQ(proxied.Status, 0) << proxied.Output;
  EXPECT_EQ(countOf("optunnel"), 0);
  EXPECT_EQ(countOf("rurevido"), 1);
  EXPECT_NE(containerEnvironments().find("VEK_PROXY_HOST=127.0.0.1"), std::string::npos);
  std::string resolvers = docker({"inspect", "--format", "{{json .HostConfig.Dns}}", "redis"});
  EXPECT_NE(resolvers.find(dnsIP), std::string::npos) << resolvers;
  // So do start, update and rollback: the public profile, never the tunnel client's.
  for (std::vector<std::string> args : {std::vector<std::string>{"start", "--settle", "1"},
                                        {"update", "--set", "cbot.replicas=2", "--settle", "1"},
                                        {"rollback", "--settle", "1"}}) {
    auto again = run(args);
    EXPECT_EQ(again.Status, 0) << args[0] << "\n" << again.Output;
    EXPECT_EQ(countOf("optunnel"), 0) << args[0];
    EXPECT_EQ(countOf("rurevido"), 1) << args[0];
  }
  docker({"rm", "-f", "pdns-recursor"});

  // On a subnet of the operator's, the resolver has the address asked for, the second of it.
  removeCheckpoint();
  auto onSubnet = install({"--public", "--subnet", "10.77.0.0/16"});
  ASSERT_EQ(onSubnet.Status, 0) << onSubnet.Output;
  stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["dnsIP"], "10.77.0.2");
  EXPECT_EQ(
      docker({"inspect", "--format", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", "pdns-recursor"}),
      "10.77.0.2\n");
  docker({"rm", "-f", "pdns-recursor"});
}

// Through a real proxy with a password: the engine's drop-in, the service reached through it.
TEST_F(InstallTest, ThroughAProxyGivenInTheEnvironment) {
  // Two names of this machine for the registry: one the operator keeps off the proxy, one not.
  testing::WriteFile(dir / "hosts", testing::ReadFile(dir / "hosts") + "127.0.0.1 mirror.internal registry.lan\n");
  testing::TempDir proxyDir;
  testing::TinyProxy proxy(proxyDir.Path(), "proxyuser", "proxy_pw-42");
  ASSERT_TRUE(proxy.Ok());
  auto env = proxyEnv(proxy.Port());
  // An entry the engine's NO_PROXY cannot take stops the install before anything is written.
  auto refused =
      run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env", "--no-proxy", "a b"}, env);
  EXPECT_EQ(refused.Status, 1) << refused.Output;
  EXPECT_NE(refused.Output.find(" ! the NO_PROXY entry \"a b\" is not a host name, address or CIDR"), std::string::npos)
      << refused.Output;
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/docker.service.d/http-proxy.env"));
  EXPECT_TRUE(service->Requests().empty());

  auto ran = run({"install", "--token", kOneTimeToken, "--activate", "--proxy", "--proxy-input", "env", "--no-proxy",
                  "mirror.internal,10.20.0.0/16"},
                 env);
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find(" ✓ Loading proxy configuration to docker\n"), std::string::npos) << ran.Output;
  // The drop-in, which `systemctl show` prints to anyone, names the root-only file with the password.
  std::string dropIn = testing::ReadFile("/etc/systemd/system/docker.service.d/http-proxy.conf");
  EXPECT_EQ(dropIn, "[Service]\nEnvironmentFile=/etc/systemd/system/docker.service.d/http-proxy.env\n");
  std::string environment = testing::ReadFile("/etc/systemd/system/docker.service.d/http-proxy.env");
  EXPECT_NE(environment.find("HTTP_PROXY=\"http://proxyuser:proxy_pw-42@127.0.0.1:"), std::string::npos) << environment;
  // The engine reaches loopback (a local registry) and the operator's hosts without the proxy.
  EXPECT_NE(environment.find("\nNO_PROXY=\"localhost,127.0.0.0/8,::1,mirror.internal,10.20.0.0/16\"\n"),
            std::string::npos)
      << environment;
  // The drop-in and daemon.json changed: one reload, one restart.
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "daemon-reload\nrestart docker\n");
  std::string tunnels = testing::ReadFile(proxyDir / "tinyproxy.log");
  for (const auto& host : kServiceHosts)
    EXPECT_NE(tunnels.find("CONNECT " + host + ":443"), std::string::npos) << host << "\n" << tunnels;
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["proxy"]["username"], "proxyuser");
  // The services given the proxy reach the same hosts, and each other, without it.
  std::string agent = docker({"ps", "-q", "--filter", "label=example.vek-monitoring/name=tls-agent"});
  ASSERT_FALSE(agent.empty());
  std::string agentEnv = "\n" + docker({"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}",
                                        agent.substr(0, agent.find('\n'))});
  EXPECT_NE(agentEnv.find("\nNO_PROXY=localhost,127.0.0.0/8,::1,mirror.internal,10.20.0.0/16,"), std::string::npos)
      << agentEnv;
  EXPECT_NE(agentEnv.find(",redis,"), std::string::npos) << agentEnv;

  // The stand-in systemctl restarted nothing: the engine runs without the proxy, and status says
  // so (a drop-in is no proxy in force), with what mends it and without the password.
  auto drifted = run({"status"}, env);
  EXPECT_EQ(drifted.Status, 2) << drifted.Output;
  EXPECT_NE(drifted.Output.find("The Docker engine does not run with this proxy: docker: it runs with no proxy; it is "
                                "to have http://"),
            std::string::npos)
      << drifted.Output;
  EXPECT_NE(drifted.Output.find("Next: run proxy with the checkpoint's proxy again"), std::string::npos)
      << drifted.Output;
  EXPECT_EQ(drifted.Output.find("proxy_pw-42"), std::string::npos) << drifted.Output;

  // An engine started with that environment file, as systemd starts it, reaches the listed
  // host straight and any other through the proxy. (Loopback addresses and "localhost" it
  // never sends through a proxy, so only names show what NO_PROXY does.)
  auto& sandbox = testing::EngineSandbox::Get();
  const std::string port = sandbox.Registry().substr(sandbox.Registry().find(':') + 1);
  auto engineEnv = testing::ReadEnvironmentFile("/etc/systemd/system/docker.service.d/http-proxy.env");
  EXPECT_EQ(engineEnv["NO_PROXY"], "localhost,127.0.0.0/8,::1,mirror.internal,10.20.0.0/16");
  {
    testing::ExtraEngine engine(dir / "proxied-engine", {.Env = engineEnv,
                                                         .Args = {"--insecure-registry=mirror.internal:" + port,
                                                                  "--insecure-registry=registry.lan:" + port}});
    ASSERT_TRUE(engine.Ok()) << engine.Why();
    for (const std::string host : {"mirror.internal", "registry.lan"})
      base::RunProcess({"docker", "-H", engine.Host(), "pull", host + ":" + port + "/redis:6"},
                       {"", std::chrono::seconds(60), true});
  }
  std::string proxied = testing::ReadFile(proxyDir / "tinyproxy.log");
  EXPECT_NE(proxied.find("CONNECT registry.lan:" + port), std::string::npos) << proxied;
  EXPECT_EQ(proxied.find("mirror.internal"), std::string::npos) << proxied;
  EXPECT_NE(sandbox.RegistryLog().find("mirror.internal:" + port), std::string::npos);
  EXPECT_EQ(ran.Output.find("proxy_pw-42"), std::string::npos);
  EXPECT_EQ(log().find("proxy_pw-42"), std::string::npos);

  // A proxy asked for in the environment that is not there.
  removeCheckpoint();
  std::filesystem::remove_all(cache);
  auto missing = install({"--token", kOneTimeToken, "--proxy", "--proxy-input", "env"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Output.find(" ! You selected option to load proxy configuration from env variables"),
            std::string::npos)
      << missing.Output;
}

// A proxy set after the installation reaches the engine's drop-in and the services, which keep
// the operator's values; clearing it leaves no trace in the stored values either.
TEST_F(InstallTest, ProxySetAndClearedAfterTheInstallation) {
  auto installed = install({"--token", kOneTimeToken, "--activate", "--set", "cbot.replicas=2"});
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  testing::TempDir proxyDir;
  testing::TinyProxy tiny(proxyDir.Path(), "proxyuser", "proxy_pw-42");
  ASSERT_TRUE(tiny.Ok());
  auto env = proxyEnv(tiny.Port());
  auto set = run({"proxy", "--proxy-input", "env"}, env);
  ASSERT_EQ(set.Status, 0) << set.Output;
  EXPECT_NE(set.Output.find(" ✓ Loading proxy configuration to docker\n ✓ All components were started\n"),
            std::string::npos)
      << set.Output;
  const std::string dropInPath = "/etc/systemd/system/docker.service.d/http-proxy.conf";
  const std::string environmentPath = "/etc/systemd/system/docker.service.d/http-proxy.env";
  std::string environment = testing::ReadFile(environmentPath);
  EXPECT_NE(environment.find("HTTP_PROXY=\"http://proxyuser:proxy_pw-42@127.0.0.1:"), std::string::npos) << environment;
  EXPECT_TRUE(testing::ReadFile(dir / "systemctl.log").ends_with("daemon-reload\nrestart docker\n"));
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["proxy"]["hostname"], "127.0.0.1");
  EXPECT_EQ(countOf("cbot"), 2);  // the operator's values stay
  EXPECT_NE(containerEnvironments().find("VEK_PROXY_HOST=127.0.0.1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));
  EXPECT_EQ(set.Output.find("proxy_pw-42"), std::string::npos);
  // Two updates behind the proxy: the tree the second replaces, rendered with the proxy, goes to
  // the history.
  ASSERT_EQ(run({"update", "--set", "cbot.replicas=3", "--settle", "1"}).Status, 0);
  ASSERT_EQ(run({"update", "--set", "cbot.replicas=1", "--settle", "1"}).Status, 0);

  auto cleared = run({"proxy", "--rm"});
  ASSERT_EQ(cleared.Status, 0) << cleared.Output;
  EXPECT_FALSE(std::filesystem::exists(dropInPath));
  EXPECT_FALSE(std::filesystem::exists(environmentPath));
  stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_TRUE(stored["proxy"].is_null());
  EXPECT_EQ(stored["Values"]["global"]["proxy"]["password"], "");
  EXPECT_EQ(testing::ReadFile(cache / "cache.json").find("proxy_pw-42"), std::string::npos);
  EXPECT_EQ(stored["Values"]["cbot"]["replicas"], 1);
  EXPECT_EQ(countOf("cbot"), 1);
  EXPECT_EQ(containerEnvironments().find("VEK_PROXY_HOST=127.0.0.1"), std::string::npos);
  // Back to the values before the last update: the operator's, without the proxy that is gone.
  auto back = run({"rollback", "--settle", "1"});
  ASSERT_EQ(back.Status, 0) << back.Output;
  EXPECT_EQ(countOf("cbot"), 3);
  EXPECT_EQ(containerEnvironments().find("VEK_PROXY_HOST=127.0.0.1"), std::string::npos);
  EXPECT_EQ(containerEnvironments().find("proxy_pw-42"), std::string::npos);

  // Through the options, the password asked for at the prompt (and never echoed in the output).
  auto typed =
      run({"proxy", "--proxy-url", "http://127.0.0.1:" + std::to_string(tiny.Port()), "--proxy-username", "proxyuser"},
          {}, "proxy_pw-42\n");
  ASSERT_EQ(typed.Status, 0) << typed.Output;
  EXPECT_NE(typed.Output.find("Insert proxy password:"), std::string::npos) << typed.Output;
  EXPECT_NE(testing::ReadFile(environmentPath).find("HTTP_PROXY=\"http://proxyuser:proxy_pw-42@127.0.0.1:"),
            std::string::npos);
  EXPECT_EQ(typed.Output.find("proxy_pw-42"), std::string::npos);
  EXPECT_EQ(log().find("proxy_pw-42"), std::string::npos);

  // Nothing to read the proxy from: the cause is named, with status 1.
  auto missing = run({"proxy", "--proxy-input", "env"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Output.find(" ! Action failed with error - "), std::string::npos) << missing.Output;

  // The engine's files cannot be written, or the service manager fails: each is an error with
  // status 1, and nothing after it says the proxy was loaded or the components started.
  auto other = "http://127.0.0.1:" + std::to_string(tiny.Port() + 1);
  std::filesystem::remove(environmentPath);
  std::filesystem::create_directories(environmentPath);
  auto unwritable = run({"proxy", "--proxy-url", other});
  std::filesystem::remove(environmentPath);
  testing::WriteFile(dir / "bin" / "systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  auto managerDown = run({"proxy", "--proxy-url", other});
  for (const auto& failed : {unwritable, managerDown}) {
    EXPECT_EQ(failed.Status, 1) << failed.Output;
    EXPECT_EQ(failed.Output.find("Loading proxy configuration to docker"), std::string::npos) << failed.Output;
    EXPECT_EQ(failed.Output.find("All components were started"), std::string::npos) << failed.Output;
  }
  EXPECT_NE(unwritable.Output.find("the Docker proxy configuration cannot be saved"), std::string::npos)
      << unwritable.Output;
  EXPECT_NE(managerDown.Output.find("systemctl daemon-reload failed"), std::string::npos) << managerDown.Output;
  // The same proxy again once the service manager works: the drop-in is as written, but the
  // engine never took it, so it is reloaded and restarted now.
  testing::WriteFile(dir / "bin" / "systemctl", "#!/bin/sh\necho \"$*\" >> " + (dir / "systemctl.log").string() + "\n");
  std::filesystem::remove(dir / "systemctl.log");
  auto retried = run({"proxy", "--proxy-url", other, "--settle", "1"});
  EXPECT_EQ(retried.Status, 0) << retried.Output;
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "daemon-reload\nrestart docker\n");
}

// Uninstall keeps the data unless told to prune; with --no-notice and no token the service is not told.
TEST_F(InstallTest, UninstallWithAndWithoutPrune) {
  auto installed = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  std::filesystem::create_directories("/etc/systemd/system/docker.service.d");
  testing::WriteFile("/etc/systemd/system/docker.service.d/http-proxy.conf", "[Service]\n");
  auto before = targets().size();
  auto kept = run({"uninstall", "--no-notice"});
  ASSERT_EQ(kept.Status, 0) << kept.Output;
  EXPECT_NE(
      kept.Output.find("==> Stopping application components ...\n\n ✓ All services are exited\n\n==> Uninstalling VEK "
                       "services ...\n\n ✓ All VEK services were removed from host system\n"),
      std::string::npos)
      << kept.Output;
  EXPECT_EQ(docker({"ps", "-aq", "--filter", kMember}), "");
  EXPECT_NE(docker({"volume", "ls", "-q", "--filter", kMember}), "");
  EXPECT_NE(docker({"network", "ls", "-q", "--filter", "name=^vek-checkpoint$"}), "");
  EXPECT_NE(docker({"images", "-q", "registry.vek-monitoring.example/redis:6"}), "");
  EXPECT_TRUE(std::filesystem::exists("/opt/vek"));
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/docker.service.d/http-proxy.conf"));
  EXPECT_TRUE(testing::ReadFile(dir / "systemctl.log").ends_with("daemon-reload\n"));  // the drop-in went
  EXPECT_EQ(targets().size(), before);                                                 // no notice
  // Only the log and the fresh cache of the run's own preparation are left in the cache folder.
  EXPECT_FALSE(std::filesystem::exists(cache / "cache.json"));

  auto again = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(again.Status, 0) << again.Output;
  // A network and a volume another container still uses cannot go: each failure is shown and the
  // status says so.
  std::string volume = docker({"volume", "ls", "-q", "--filter", kMember});
  volume = volume.substr(0, volume.find('\n'));
  ASSERT_FALSE(volume.empty());
  docker({"run", "-d", "--name", "vek-e2e-elsewhere", "--network", "vek-checkpoint", "-v", volume + ":/kept",
          "registry.vek-monitoring.example/redis:6"});
  // (Nor does the service take the notice, for the part below: the cache stays for it.)
  uninstallStatus = 500;
  auto blocked = run({"uninstall", "--prune"});
  docker({"rm", "-f", "vek-e2e-elsewhere"});
  EXPECT_EQ(blocked.Status, 1);
  EXPECT_NE(blocked.Output.find(" ! Not removed: the network vek-checkpoint: "), std::string::npos) << blocked.Output;
  EXPECT_NE(blocked.Output.find(" ! Not removed: the volume " + volume + ": "), std::string::npos) << blocked.Output;
  EXPECT_NE(
      blocked.Output.find(" ! Error occurred during uninstall process. Please check the log for more information."),
      std::string::npos)
      << blocked.Output;
  EXPECT_EQ(blocked.Output.find("All VEK services were removed"), std::string::npos) << blocked.Output;

  // The service does not take the notice: everything else goes, but the run says the station may
  // still be registered and keeps the cache with the station's token, so that a second run
  // tells it.
  auto pruned = run({"uninstall", "--prune"});
  EXPECT_EQ(pruned.Status, 1) << pruned.Output;
  EXPECT_NE(pruned.Output.find("the station may still be registered"), std::string::npos) << pruned.Output;
  EXPECT_NE(pruned.Output.find("run uninstall again once the service can be reached"), std::string::npos)
      << pruned.Output;
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["journal"]["stationToken"], kStationToken);
  EXPECT_EQ(pruned.Output.find("All VEK services were removed"), std::string::npos) << pruned.Output;
  EXPECT_NE(pruned.Output.find("You selected full uninstallation of VEK components and erase all data"),
            std::string::npos);
  EXPECT_EQ(docker({"volume", "ls", "-q", "--filter", kMember}), "");
  EXPECT_EQ(docker({"network", "ls", "-q", "--filter", "name=^vek-checkpoint$"}), "");
  EXPECT_EQ(docker({"images", "-q", "registry.vek-monitoring.example/rocky9/vek-pop-api:24.4.1-prod"}), "");
  // The tests bind a folder at /opt/vek, as an operator mounts a disk there: emptied, kept, said
  // so, and no failure for it.
  EXPECT_TRUE(std::filesystem::exists("/opt/vek") && std::filesystem::is_empty("/opt/vek"));
  EXPECT_NE(pruned.Output.find("/opt/vek is a mount point: what was in it was removed, and the folder stays"),
            std::string::npos)
      << pruned.Output;
  EXPECT_EQ(pruned.Output.find("Not removed: the application folder"), std::string::npos) << pruned.Output;
  uninstallStatus = 204;
  auto told = run({"uninstall", "--prune"});
  EXPECT_EQ(told.Status, 0) << told.Output;
  auto last = service->Requests().back();
  EXPECT_EQ(last.Method + " " + last.Target, "POST /v3/stations/uninstall?token=" + kStationToken);
  EXPECT_FALSE(std::filesystem::exists(cache / "cache.json"));
  // With --token, that token tells the service.
  auto withToken = run({"uninstall", "-t", kOneTimeToken});
  EXPECT_EQ(withToken.Status, 0) << withToken.Output;
  EXPECT_EQ(service->Requests().back().Target, "/v3/stations/uninstall?token=" + kOneTimeToken);
}

// Export of a real installation: values only, or everything in installer mode; each file new,
// a link planted at its name never followed, a failed write named with status 1.
TEST_F(InstallTest, ExportWritesTheFinalValuesAndInInstallerModeTheFiles) {
  auto installed = install({"--token", kOneTimeToken, "--activate", "--set", "cbot.replicas=2"});
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  auto out = dir / "export" / "new";
  auto exported = run({"export", "-o", out.string(), "--set", "fpm.replicas=3"});
  ASSERT_EQ(exported.Status, 0) << exported.Output;
  EXPECT_NE(exported.Output.find("==> Exporting compose files\n\n    Export target is: " + out.string() +
                                 "\n\n ✓ All files exported ...\n"),
            std::string::npos)
      << exported.Output;
  std::string values = testing::ReadFile(out / "values.yaml");
  EXPECT_NE(values.find("tunnelID: tunnel-e2e-1"), std::string::npos);
  EXPECT_NE(values.find("replicas: 3"), std::string::npos);  // the operator's new value
  EXPECT_FALSE(std::filesystem::exists(out / ".env"));
  struct stat st {};
  ::stat((out / "values.yaml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream stored(cache / "cache.json");
  EXPECT_EQ(nlohmann::json::parse(stored)["Values"]["fpm"]["replicas"], 1);  // the installation is untouched

  // Installer mode: the rendered files too; a planted link stays pointing at what it pointed to.
  testing::WriteFile(dir / "victim", "untouched");
  std::filesystem::create_symlink(dir / "victim", out / ".env");
  testing::WriteFile(out / "values.yaml", "old");
  auto all = run({"export", "-o", out.string()}, runEnv({{"VEK_INSTALLER_MODE", ""}}));
  ASSERT_EQ(all.Status, 0) << all.Output;
  EXPECT_EQ(testing::ReadFile(dir / "victim"), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(out / ".env"));
  EXPECT_NE(testing::ReadFile(out / ".env").find("OPTUNNEL_TUNNEL_ID=tunnel-e2e-1"), std::string::npos);
  EXPECT_NE(testing::ReadFile(out / "docker-compose.yaml").find("services:"), std::string::npos);
  EXPECT_NE(testing::ReadFile(out / "values.yaml"), "old");

  testing::WriteFile(dir / "not-a-folder", "");
  auto failed = run({"export", "-o", (dir / "not-a-folder").string()});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_NE(failed.Output.find((dir / "not-a-folder" / "values.yaml").string()), std::string::npos) << failed.Output;
  EXPECT_EQ(failed.Output.find("All files exported"), std::string::npos);
}

// The Kerberos configuration reaches the three agents that use it; the other services stay.
TEST_F(InstallTest, KerberosUpdateMountsTheCopiesIntoTheAgents) {
  auto installed = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  std::string redisBefore = docker({"inspect", "--format", "{{.Id}} {{.State.StartedAt}}", "redis"});
  bool hostHasFolder = std::filesystem::exists(actions::kKerberosFolder);
  std::filesystem::create_directories(actions::kKerberosFolder);
  std::filesystem::create_directories(dir / "krb5.conf.d" / "sub");
  testing::WriteFile(dir / "krb5.conf.d" / "a.conf", "[libdefaults]\n");
  testing::WriteFile(dir / "krb5.conf.d" / "sub" / "b.conf", "[realms]\n");
  testing::WriteFile(dir / "krb5.conf", "[libdefaults]\n default_realm = EXAMPLE.TEST\n");
  {
    BindMount snippets(dir / "krb5.conf.d", actions::kKerberosFolder);
    ASSERT_TRUE(snippets.ok);
    auto missing = run({"update", "kerberos", "--file", (dir / "nope").string()});
    EXPECT_EQ(missing.Status, 1);
    EXPECT_NE(missing.Output.find(" ! Kerberos update failed, please check the log for more information\n"),
              std::string::npos)
        << missing.Output;
    EXPECT_FALSE(std::filesystem::exists("/opt/vek/krb5.conf"));

    auto ran = run({"update", "kerberos", "-f", (dir / "krb5.conf").string()});
    ASSERT_EQ(ran.Status, 0) << ran.Output;
    EXPECT_NE(ran.Output.find(" ✓ Update was sucessfull and service was restarted\n"), std::string::npos) << ran.Output;
  }
  if (!hostHasFolder) std::filesystem::remove(actions::kKerberosFolder);
  struct stat st {};
  ASSERT_EQ(::stat("/opt/vek/krb5.conf", &st), 0);
  EXPECT_EQ(st.st_uid, 1010u);
  for (const char* copy : {"/opt/vek/krb5.conf.d", "/opt/vek/krb5.conf.d/a.conf", "/opt/vek/krb5.conf.d/sub/b.conf"}) {
    ASSERT_EQ(::stat(copy, &st), 0) << copy;
    EXPECT_EQ(st.st_uid, 1010u) << copy;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << copy;
  }
  // The station runs no webdriver and no jmeter4 agent (replicas 0): jmeter2 shows the mounts.
  for (const char* agent : {"vek-jmeter2-1"}) {
    std::string ids = docker({"ps", "-q", "--filter", kMember, "--filter", std::string("name=") + agent});
    ASSERT_FALSE(ids.empty()) << agent;
    std::string mounts = docker({"inspect", "--format", "{{json .Mounts}}", ids.substr(0, ids.find('\n'))});
    EXPECT_NE(mounts.find("/opt/vek/krb5.conf\""), std::string::npos) << agent << mounts;
    EXPECT_NE(mounts.find("/opt/vek/krb5.conf.d"), std::string::npos) << agent << mounts;
  }
  EXPECT_EQ(docker({"inspect", "--format", "{{.Id}} {{.State.StartedAt}}", "redis"}), redisBefore);
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));
  EXPECT_TRUE(std::filesystem::exists("/opt/vek/seleniumProxy/browsers.json"));

  // A later start renders the deployment again: the copies stay mounted.
  auto started = run({"start"});
  ASSERT_EQ(started.Status, 0) << started.Output;
  std::string agent = docker({"ps", "-q", "--filter", kMember, "--filter", "name=vek-jmeter2-1"});
  ASSERT_FALSE(agent.empty());
  std::string mounts = docker({"inspect", "--format", "{{json .Mounts}}", agent.substr(0, agent.find('\n'))});
  EXPECT_NE(mounts.find("/opt/vek/krb5.conf\""), std::string::npos) << mounts;
  EXPECT_NE(mounts.find("/opt/vek/krb5.conf.d"), std::string::npos) << mounts;

  if (!hostHasFolder) {  // this host has no /etc/krb5.conf.d of its own: the update fails
    auto without = run({"update", "kerberos", "-f", (dir / "krb5.conf").string()});
    EXPECT_EQ(without.Status, 1);
    EXPECT_NE(without.Output.find(" ! Kerberos update failed, please check the log for more information\n"),
              std::string::npos)
        << without.Output;
  }
}

// A cache file that is there but does not read is refused with its name before anything is
// asked or changed, and never written over (the station's secret and token are in it); status
// says it cannot tell.
TEST_F(InstallTest, ACacheThatDoesNotReadIsRefusedAndKept) {
  std::filesystem::create_directories(cache);
  const std::string broken = R"({"tunnelID":"tunnel-e2e-1","secret":"s3)";
  testing::WriteFile(cache / "cache.json", broken);
  auto refused = install({"--token", kOneTimeToken, "--activate"});
  EXPECT_EQ(refused.Status, 1) << refused.Output;
  EXPECT_NE(refused.Output.find("the installer cache " + (cache / "cache.json").string() + " cannot be read"),
            std::string::npos)
      << refused.Output;
  EXPECT_TRUE(service->Requests().empty());
  EXPECT_EQ(testing::ReadFile(cache / "cache.json"), broken);
  auto status = run({"status"});
  EXPECT_EQ(status.Status, 3) << status.Output;
  EXPECT_NE(status.Output.find("The checkpoint's state is unknown: the installer cache"), std::string::npos)
      << status.Output;
  EXPECT_EQ(testing::ReadFile(cache / "cache.json"), broken);
}

// The station is enrolled but its journal cannot be written (no room for the cache): the run
// stops there, names the station and what to do, and does not claim the install is recorded;
// nothing is pulled or started on a record that is not on disk.
TEST_F(InstallTest, AJournalThatCannotBeWrittenAfterTheEnrolmentStopsTheInstall) {
  std::filesystem::create_directories(cache);
  ASSERT_EQ(::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{cache};
  // Values larger than the room left: the record before the enrolment fits, the journal does not.
  auto ran =
      install({"--token", kOneTimeToken, "--activate", "--set", "cbot.configuration.note=" + std::string(40000, 'n')});
  EXPECT_EQ(ran.Status, 1) << ran.Output.substr(0, 4000);
  EXPECT_NE(ran.Output.find("The station tunnel-e2e-1 is enrolled with the service, but this installation cannot be "
                            "recorded"),
            std::string::npos)
      << ran.Output.substr(0, 4000);
  EXPECT_NE(ran.Output.find("get a new one-time token"), std::string::npos);
  EXPECT_EQ(ran.Output.find(kHowToContinue), std::string::npos);
  EXPECT_EQ(ran.Output.find("Starting application components"), std::string::npos);
  EXPECT_EQ(docker({"ps", "-aq", "--filter", kMember}), "");
  auto reports = requestsTo(*service, "/v3/stations/end-install?token=" + kStationToken);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reports[0].Body)["success"], false);
}

// A proxy drop-in written by an install that then stopped (at the host's checks: the subnet
// asked for is another network's) is not taken for done by the next run: the engine is reloaded
// and restarted then, and the record of the pending change goes once it is.
TEST_F(InstallTest, AProxyWrittenByAnInstallThatStoppedIsAppliedByTheNextRun) {
  testing::TempDir proxyDir;
  testing::TinyProxy proxy(proxyDir.Path(), "proxyuser", "proxy_pw-42");
  ASSERT_TRUE(proxy.Ok());
  auto env = proxyEnv(proxy.Port());
  docker({"network", "create", "--subnet", "10.251.0.0/24", "vek-test-blocker"});
  auto stopped =
      run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env", "--subnet", "10.251.0.0/24"}, env);
  docker({"network", "rm", "vek-test-blocker"});
  EXPECT_EQ(stopped.Status, 1) << stopped.Output;
  EXPECT_NE(stopped.Output.find("the one-time token was not used"), std::string::npos) << stopped.Output;
  EXPECT_TRUE(std::filesystem::exists("/etc/systemd/system/docker.service.d/http-proxy.env"));
  EXPECT_FALSE(std::filesystem::exists(dir / "systemctl.log"));
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["enginePending"], "reload");

  // The next run's plan has it too, and leaves it pending.
  auto planned = run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env", "--dry-run"}, env);
  EXPECT_EQ(planned.Status, 0) << planned.Output;
  EXPECT_NE(planned.Output.find("reload and restart docker: engine settings an earlier run wrote are not in force yet"),
            std::string::npos)
      << planned.Output;
  EXPECT_FALSE(std::filesystem::exists(dir / "systemctl.log"));

  enrolment.clear();  // the next run stops at the enrolment, past the engine's restart
  auto next = run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env"}, env);
  EXPECT_EQ(next.Status, 1) << next.Output;
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "daemon-reload\nrestart docker\n");
  EXPECT_FALSE(nlohmann::json::parse(testing::ReadFile(cache / "cache.json")).contains("enginePending"));
}

// A network of the checkpoint's name but of another kind (a configuration-only one here; a bridge
// left by a checkpoint on one engine, on a swarm) is replaced when nothing uses it, saying so.
TEST_F(InstallTest, AnUnusedNetworkOfAnotherKindIsReplaced) {
  enrolment.clear();  // the run stops at the enrolment, past the network
  docker({"network", "create", "--config-only", "vek-checkpoint"});
  ASSERT_EQ(docker({"network", "inspect", "-f", "{{.Driver}}", "vek-checkpoint"}), "null\n");
  auto replaced = install({"--token", kOneTimeToken});
  EXPECT_NE(replaced.Output.find("The unused network vek-checkpoint (driver null, scope local) was replaced by one "
                                 "with the driver bridge (scope local)"),
            std::string::npos)
      << replaced.Output;
  EXPECT_EQ(docker({"network", "inspect", "-f", "{{.Driver}}", "vek-checkpoint"}), "bridge\n");
  EXPECT_EQ(requestsTo(*service, "/v3/stations/start-install").size(), 1u);
}

TEST_F(InstallTest, RefusedTokenAndFailedProbe) {
  enrolment.clear();
  auto expired = install({"--token", kOneTimeToken});
  EXPECT_EQ(expired.Status, 1);
  EXPECT_NE(expired.Output.find(" ! One-time token is expired, please refresh your token and try again ...\n"),
            std::string::npos)
      << expired.Output;
  EXPECT_EQ(targets().back(), "POST /v3/stations/start-install?token=" + kOneTimeToken);  // no end report

  // The token kept out of the process list: from the environment, or read from standard input.
  auto fromEnv = run({"install"}, runEnv({{"VEK_TOKEN", "env-token-31"}}));
  EXPECT_EQ(fromEnv.Status, 1) << fromEnv.Output;
  EXPECT_EQ(targets().back(), "POST /v3/stations/start-install?token=env-token-31");
  auto fromInput = run({"install", "--token", "-"}, {}, "stdin-token-32\n");
  EXPECT_EQ(fromInput.Status, 1) << fromInput.Output;
  EXPECT_EQ(targets().back(), "POST /v3/stations/start-install?token=stdin-token-32");
  EXPECT_EQ(fromInput.Output.find("stdin-token-32"), std::string::npos) << fromInput.Output;
  auto nothingRead = run({"install", "--token", "-"}, {}, "\n");
  EXPECT_EQ(nothingRead.Status, 1);
  EXPECT_NE(nothingRead.Output.find("no token was read from standard input"), std::string::npos) << nothingRead.Output;
  EXPECT_EQ(targets().back(), "POST /v3/stations/start-install?token=stdin-token-32");  // nothing sent

  service->Answer([](const testing::Received& r) { return Reply{r.Method == "POST" ? 404 : 401, ""}; });
  auto probe = install({"--token", kOneTimeToken});
  EXPECT_EQ(probe.Status, 1);
  EXPECT_NE(probe.Output.find(" ! HTTPS probes to VEK endpoints failed. Please check logs for more information ...\n"),
            std::string::npos)
      << probe.Output;
  EXPECT_EQ(probe.Output.find("VEK API connection test"), std::string::npos);
  EXPECT_NE(
      log().find(
          "VEK scheduler endpoint return error: URL: https://scheduler.vek-monitoring.example, ResponseStatus 404"),
      std::string::npos);

  // Any other refusal of the enrolment.
  service->Answer([](const testing::Received& r) {
    if (r.Target == "/v3/stations/latest") return Reply{200, R"({"version":"24.4.2","installer":"24.4.2-RC3"})"};
    return Reply{r.Target.rfind("/v3/stations/start-install", 0) == 0 ? 500 : 200, "boom"};
  });
  auto failed = install({"--token", kOneTimeToken});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_NE(failed.Output.find(" ! Can not continue with the installation process, please check the log file ...\n"),
            std::string::npos)
      << failed.Output;
  EXPECT_NE(
      log().find("VEK API endpoint error: URL: https://api.vek-monitoring.example/v3/stations/start-install?token=***, "
                 "ResponseStatus 500, body: boom"),
      std::string::npos);
  EXPECT_EQ(log().find(kOneTimeToken), std::string::npos);

  auto noToken = install({});
  EXPECT_EQ(noToken.Status, 1);
  EXPECT_NE(noToken.Output.find("token"), std::string::npos) << noToken.Output;
}

// What --dry-run may look at but never change: the installer's folders and files, the engine's
// containers, networks, volumes, images and proxy, and what the service was sent.
struct HostSnapshot {
  std::map<std::string, std::string> files;
  std::string engine;
  std::vector<std::string> sent;
  bool operator==(const HostSnapshot&) const = default;
};

struct DryRunTest : InstallTest {
  HostSnapshot snapshot() {
    HostSnapshot s;
    for (const std::filesystem::path& root :
         {std::filesystem::path("/opt/vek"), cache, dir / "etc-docker", dir / "systemd"}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        s.files[it->path().string()] = it->is_regular_file() ? testing::ReadFile(it->path()) : "<folder>";
    }
    // Sorted: the engine lists in no fixed order.
    std::stringstream listed(
        docker({"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.Names}} {{.State}} {{.Image}}"}) +
        docker({"network", "ls", "-q"}) + docker({"volume", "ls", "-q"}) + docker({"images", "-q", "--no-trunc"}) +
        docker({"info", "--format", "{{.HTTPProxy}}"}));
    std::set<std::string> lines;
    for (std::string line; std::getline(listed, line);) lines.insert(line);
    for (const auto& line : lines) s.engine += line + "\n";
    s.sent = targets();
    return s;
  }
  // `args` with --dry-run: status 0, and the host as it was.
  testing::Ran dryRun(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    HostSnapshot before = snapshot();
    args.push_back("--dry-run");
    // A plan as JSON is standard output alone; the other lines go to standard error.
    bool json = std::ranges::find(args, "json") != args.end();
    args.insert(args.begin(), {"--lang", "en"});
    auto ran = RunProgram(Spawn{testing::kProgram, args, env.empty() ? runEnv() : env, std::nullopt, false,
                                json ? (dir / "dry-run.err").string() : ""});
    EXPECT_EQ(ran.Status, 0) << ran.Output << (json ? testing::ReadFile(dir / "dry-run.err") : "");
    HostSnapshot after = snapshot();
    std::string changed;
    for (const auto& [path, content] : after.files)
      if (!before.files.contains(path) || before.files.at(path) != content) changed += path + " ";
    for (const auto& [path, content] : before.files)
      if (!after.files.contains(path)) changed += "-" + path + " ";
    if (after.engine != before.engine) {
      auto lines = [](const std::string& text) {
        std::set<std::string> out;
        std::stringstream list(text);
        for (std::string line; std::getline(list, line);) out.insert(line);
        return out;
      };
      auto then = lines(before.engine), now = lines(after.engine);
      changed += "the engine:";
      for (const auto& line : then)
        if (!now.contains(line)) changed += "\n- " + line;
      for (const auto& line : now)
        if (!then.contains(line)) changed += "\n+ " + line;
      changed += "\n";
    }
    if (after.sent != before.sent) changed += "what the service was sent ";
    EXPECT_EQ(changed, "") << "changed by " << args[2] << " --dry-run\n" << ran.Output;
    return ran;
  }
  // The plan's steps that change something, "area action subject" each.
  std::vector<std::string> changes(const testing::Ran& ran) {
    auto plan = validated(ran.Output, "plan-v1.schema.json");
    std::vector<std::string> out;
    for (const auto& step : plan["steps"])
      if (step["action"] != "keep")
        out.push_back(step["area"].get<std::string>() + " " + step["action"].get<std::string>() + " " +
                      step["subject"].get<std::string>());
    return out;
  }
  static std::string containerOf(const std::string& service) {
    std::string id = docker({"ps", "-q", "--no-trunc", "--filter", "label=com.docker.compose.service=" + service});
    return id.substr(0, id.find('\n'));
  }
};

// Every command that changes the host, with --dry-run, on a host without a checkpoint and on one
// with it: the plan, and nothing changed (the one-time token never sent). The plan of an update
// of one service's image names that service alone, and the update then keeps every other
// container.
TEST_F(DryRunTest, PlansChangeNothingAndTellWhatTheRunDoes) {
  auto fresh = dryRun({"install", "--token", kOneTimeToken});
  for (const char* line : {"Plan of install (--dry-run: nothing was changed)", "exchange send",
                           "enrolment (start-install): the one-time token is redeemed for a station", "network  create",
                           "service  create", "cbot: not on the engine"})
    EXPECT_NE(fresh.Output.find(line), std::string::npos) << line << "\n" << fresh.Output;
  auto freshJSON = dryRun({"install", "--token", kOneTimeToken, "--output", "json"});
  auto planned = changes(freshJSON);
  EXPECT_NE(std::ranges::find(planned, "exchange send enrolment (start-install)"), planned.end()) << freshJSON.Output;
  EXPECT_TRUE(requestsTo(*service, "/v3/stations/start-install").empty());
  // A plan that cannot be made fails, says why, and changes nothing either.
  HostSnapshot before = snapshot();
  auto unplanned = run({"rollback", "--dry-run"});
  EXPECT_EQ(unplanned.Status, 1) << unplanned.Output;
  EXPECT_NE(unplanned.Output.find("The plan cannot be made: There are no earlier values to go back to"),
            std::string::npos)
      << unplanned.Output;
  EXPECT_TRUE(snapshot() == before);
  // The JSON goes alone to standard output: with no --dry-run it is refused.
  auto noPlan = run({"update", "--output", "json"});
  EXPECT_EQ(noPlan.Status, 1) << noPlan.Output;
  EXPECT_NE(noPlan.Output.find("--output json is the form of the plan: it goes with --dry-run"), std::string::npos)
      << noPlan.Output;

  auto ran = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;

  // Nothing to change: compose's hash of each service is its containers' label.
  auto same = dryRun({"update"});
  EXPECT_NE(same.Output.find("Nothing to change"), std::string::npos) << same.Output;
  EXPECT_NE(same.Output.find("services: unchanged and running"), std::string::npos) << same.Output;

  const std::string next = kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next";
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(next));
  auto one = dryRun({"update", "--set", "cbot.image.tag=e2e-next", "--output", "json"});
  EXPECT_EQ(changes(one), (std::vector<std::string>{"service recreate cbot",
                                                    "files write /opt/vek/.env, "
                                                    "/opt/vek/docker-compose.yaml",
                                                    "files write " + (cache / "cache.json").string()}))
      << one.Output;
  auto document = nlohmann::json::parse(one.Output);
  EXPECT_NE(document["diff"].get<std::string>().find("+CBOT_IMAGE_TAG=e2e-next"), std::string::npos) << one.Output;
  EXPECT_EQ(one.Output.find(kSecret), std::string::npos);
  EXPECT_EQ(one.Output.find(kStationToken), std::string::npos);

  std::map<std::string, std::string> ids;
  for (const char* name : {"redis", "api", "fpm", "nginx", "cbot"}) ids[name] = containerOf(name);
  auto updated = run({"update", "--set", "cbot.image.tag=e2e-next"});
  ASSERT_EQ(updated.Status, 0) << updated.Output;
  for (const auto& [name, id] : ids)
    if (name == "cbot")
      EXPECT_NE(containerOf(name), id);
    else
      EXPECT_EQ(containerOf(name), id) << name;

  // The other commands look only, each with its plan.
  auto rollback = dryRun({"rollback"});
  EXPECT_NE(rollback.Output.find("recreate           cbot: image " + next), std::string::npos) << rollback.Output;
  auto start = dryRun({"start"});
  EXPECT_NE(start.Output.find("Nothing to change"), std::string::npos) << start.Output;
  auto stop = dryRun({"stop", "--output", "json"});
  auto stopping = changes(stop);
  EXPECT_NE(std::ranges::find(stopping, "service remove cbot"), stopping.end()) << stop.Output;
  auto proxy = dryRun({"proxy", "--proxy-input", "env"}, proxyEnv(3128));
  for (const char* line : {"engine   reload and restart", "it runs with no proxy; it is to have http://127.0.0.1:3128",
                           "docker-compose.yaml"})
    EXPECT_NE(proxy.Output.find(line), std::string::npos) << line << "\n" << proxy.Output;
  EXPECT_EQ(proxy.Output.find("proxy_pw-42"), std::string::npos) << proxy.Output;
  auto removal = dryRun({"uninstall", "--prune", "--output", "json"});
  auto removed = changes(removal);
  for (const std::string& step : {std::string("service remove redis"), std::string("exchange send uninstall notice"),
                                  "files remove " + cache.string(), std::string("network remove vek-checkpoint")})
    EXPECT_NE(std::ranges::find(removed, step), removed.end()) << step << "\n" << removal.Output;
  EXPECT_TRUE(requestsTo(*service, "/v3/stations/uninstall").empty());
}

// The checkpoint on a swarm whose one node is the sandbox's engine, made a manager for the
// case and taken out of the swarm again after it.
struct SwarmTest : InstallTest {
  void SetUp() override {
    InstallTest::SetUp();
    if (HasFatalFailure()) return;
    docker({"swarm", "leave", "--force"});
    ASSERT_NE(docker({"swarm", "init", "--advertise-addr", advertise()}).find("is now a manager"), std::string::npos);
  }
  void TearDown() override {
    docker({"stack", "rm", "vek"});
    waitUntil([] { return docker({"ps", "-aq", "--filter", "label=com.docker.stack.namespace=vek"}).empty(); }, 60);
    docker({"swarm", "leave", "--force"});
    InstallTest::TearDown();
  }
  virtual std::string advertise() { return "127.0.0.1"; }

  // `status --output json` of a healthy checkpoint, checked against its schema.
  nlohmann::json statusJSON() {
    auto status = RunProgram(Spawn{testing::kProgram,
                                   {"--lang", "en", "status", "--output", "json"},
                                   runEnv(),
                                   std::nullopt,
                                   false,
                                   (dir / "status.err").string()});
    EXPECT_EQ(status.Status, 0) << status.Output << testing::ReadFile(dir / "status.err");
    return validated(status.Output, "status-v1.schema.json");
  }

  static bool waitUntil(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 2; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return done();
  }
  // "<service> <running>/<desired>" of every service of the stack, one line each.
  static std::string replicas() {
    return docker(
        {"service", "ls", "--filter", "label=com.docker.stack.namespace=vek", "--format", "{{.Name}} {{.Replicas}}"});
  }
  // The nodes of the running tasks of a service, sorted, one line each.
  static std::string nodesOf(const std::string& service) {
    std::string out =
        docker({"service", "ps", "--filter", "desired-state=running", "--format", "{{.Node}}", "vek_" + service});
    std::vector<std::string> lines;
    std::stringstream list(out);
    for (std::string line; std::getline(list, line);) lines.push_back(line);
    std::ranges::sort(lines);
    std::string joined;
    for (const auto& line : lines) joined += line + "\n";
    return joined;
  }
};

TEST_F(SwarmTest, InstallsUpdatesRollsBackAndUninstallsAStack) {
  // The local bridge a checkpoint on one engine left behind: in use, it stops the install before
  // the enrolment; unused, the install replaces it with the overlay network and says so.
  docker({"network", "create", "-d", "bridge", "vek-checkpoint"});
  docker({"run", "-d", "--name", "vek-e2e-holder", "--network", "vek-checkpoint", kServiceRegistry + "/redis:6"});
  auto refused = install({"--engine", "swarm", "--token", kOneTimeToken, "--activate"});
  docker({"rm", "-f", "vek-e2e-holder"});
  EXPECT_EQ(refused.Status, 1) << refused.Output;
  EXPECT_NE(refused.Output.find("the network vek-checkpoint on this engine has the driver bridge (scope local) and 1 "
                                "container(s) use it, but the checkpoint here needs the driver overlay (scope swarm)"),
            std::string::npos)
      << refused.Output;
  EXPECT_TRUE(requestsTo(*service, "/v3/stations/start-install").empty());

  // A registry login folder a killed run left behind goes with the next deploy.
  std::filesystem::create_directories(tmp / "vek-docker-config.left1");
  testing::WriteFile(tmp / "vek-docker-config.left1" / "config.json", R"({"auths":{}})");
  auto ran = install({"--engine", "swarm", "--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_FALSE(std::filesystem::exists(tmp / "vek-docker-config.left1"));
  EXPECT_NE(ran.Output.find("The unused network vek-checkpoint (driver bridge, scope local) was replaced by one with "
                            "the driver overlay (scope swarm)"),
            std::string::npos)
      << ran.Output;
  for (const char* line : {" ✓ Checking that this host is a swarm manager\n",
                           " ✓ Verify instalation completed! All services are running properly ...\n",
                           "Installation completed successfully, happy monitoring..."})
    EXPECT_NE(ran.Output.find(line), std::string::npos) << line << "\n" << ran.Output;
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["engine"], "swarm");
  std::string services = replicas();
  for (const char* line : {"vek_redis 1/1\n", "vek_cbot 1/1\n", "vek_optunnel 1/1\n", "vek_fpm 1/1\n"})
    EXPECT_NE(services.find(line), std::string::npos) << line << services;
  // Services of the other profile, and those of no profile in use, are not in the stack.
  EXPECT_EQ(services.find("vek_rurevido"), std::string::npos) << services;
  EXPECT_EQ(services.find("vek_cainjector"), std::string::npos) << services;
  EXPECT_EQ(docker({"network", "inspect", "--format", "{{.Driver}} {{.Attachable}}", "vek-checkpoint"}),
            "overlay true\n");
  EXPECT_EQ(docker({"service", "inspect", "--format", "{{json .Spec.TaskTemplate.Placement}}", "vek_fpm"}),
            "{\"Preferences\":[{\"Spread\":{\"SpreadDescriptor\":\"node.id\"}}]}\n");
  EXPECT_NE(docker({"service", "inspect", "--format", "{{json .Spec.TaskTemplate.Placement.Constraints}}", "vek_redis"})
                .find("node.id == "),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/docker-stack.yaml"));
  // The tunnel runs with the station's tunnel ID, as on one engine.
  EXPECT_NE(docker({"service", "inspect", "--format", "{{json .Spec.TaskTemplate.ContainerSpec.Env}}", "vek_optunnel"})
                .find("VEK_TUNNEL_ID=tunnel-e2e-1"),
            std::string::npos);

  // status knows the engine from the cache: the node, every task with its node, every service
  // with its running and desired tasks.
  auto document = statusJSON();
  EXPECT_EQ(document["engine"], "swarm");
  ASSERT_EQ(document["swarm"]["nodes"].size(), 1u) << document;
  EXPECT_EQ(document["swarm"]["nodes"][0]["role"], "manager");
  const std::string node = document["swarm"]["nodes"][0]["hostname"];
  for (const auto& task : document["services"]) EXPECT_EQ(task["node"], node) << task;
  EXPECT_NE(document["swarm"]["services"].dump().find(R"({"desired":1,"name":"cbot","running":1})"), std::string::npos)
      << document;
  auto text = run({"status"});
  EXPECT_NE(text.Output.find("    Swarm node " + node + " (manager): ready\n"), std::string::npos) << text.Output;
  EXPECT_NE(text.Output.find("    cbot: 1 of 1 tasks running\n"), std::string::npos) << text.Output;

  // Its plan names that one service, by the swarm's definitions; the others are kept.
  auto planned = run({"update", "--set", "cbot.replicas=2", "--dry-run"});
  ASSERT_EQ(planned.Status, 0) << planned.Output;
  const std::string updateLine = "  service  update             ";
  auto cbot = planned.Output.find(updateLine + "cbot: ");
  ASSERT_NE(cbot, std::string::npos) << planned.Output;
  EXPECT_NE(planned.Output.substr(cbot, planned.Output.find('\n', cbot) - cbot).find("replicas 1 → 2"),
            std::string::npos)
      << planned.Output;
  EXPECT_EQ(planned.Output.find(updateLine, cbot + 1), std::string::npos) << planned.Output;
  EXPECT_EQ(planned.Output.rfind(updateLine, cbot - 1), std::string::npos) << planned.Output;
  for (const char* other : {"  service  create", "  service  remove"})
    EXPECT_EQ(planned.Output.find(other), std::string::npos) << other << "\n" << planned.Output;
  EXPECT_NE(replicas().find("vek_cbot 1/1\n"), std::string::npos) << replicas();

  // An update that scales an agent; the new replica is verified like the first.
  auto scaled = run({"update", "--set", "cbot.replicas=2"});
  ASSERT_EQ(scaled.Status, 0) << scaled.Output;
  EXPECT_NE(replicas().find("vek_cbot 2/2\n"), std::string::npos) << replicas();

  // A good update that replaces a task, looked at once (--wait-timeout 0): the deploy waits for
  // the rolling update, and the one look is at the new task running, not at the one it replaces.
  auto once = run({"update", "--set", "ccagent.configuration.maxWorkers=7", "--wait-timeout", "0"});
  ASSERT_EQ(once.Status, 0) << once.Output;
  EXPECT_EQ(once.Output.find("rolled back"), std::string::npos) << once.Output;
  EXPECT_NE(docker({"service", "inspect", "--format", "{{.UpdateStatus.State}}", "vek_cc-agent"}), "updating\n");
  const std::string running = docker({"ps", "--filter", "label=com.docker.swarm.service.name=vek_cc-agent", "--format",
                                      "{{.ID}}", "--filter", "status=running"});
  ASSERT_EQ(std::ranges::count(running, '\n'), 1) << running;
  EXPECT_NE(docker({"inspect", "--format", "{{json .Config.Env}}", running.substr(0, running.size() - 1)})
                .find("VEK_CCAGENT_MAX_WORKERS=7"),
            std::string::npos);

  // An update whose service exits: rolled back, the values before it run again.
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalExiting("registry.vek-monitoring.example/redis:exiting", "no db"));
  auto broken = run({"update", "--set", "redis.image.tag=exiting", "--wait-timeout", "60s"});
  EXPECT_EQ(broken.Status, 1) << broken.Output;
  EXPECT_NE(broken.Output.find(" ! The update was rolled back: "), std::string::npos) << broken.Output;
  EXPECT_NE(broken.Output.find("    on node "), std::string::npos) << broken.Output;
  EXPECT_NE(broken.Output.find("no db"), std::string::npos) << broken.Output;
  EXPECT_EQ(docker({"service", "inspect", "--format", "{{.Spec.TaskTemplate.ContainerSpec.Image}}", "vek_redis"})
                .rfind("registry.vek-monitoring.example/redis:6", 0),
            0u);
  // The task the rollback replaced ends a moment after its successor runs (start first).
  EXPECT_TRUE(waitUntil([] { return replicas().find("vek_redis 1/1\n") != std::string::npos; }, 30)) << replicas();
  EXPECT_NE(replicas().find("vek_cbot 2/2\n"), std::string::npos) << replicas();

  // stop removes the stack's services, start deploys them again and waits for them.
  auto stopped = run({"stop"});
  ASSERT_EQ(stopped.Status, 0) << stopped.Output;
  EXPECT_EQ(replicas(), "");
  auto started = run({"start"});
  ASSERT_EQ(started.Status, 0) << started.Output;
  EXPECT_NE(replicas().find("vek_cbot 2/2\n"), std::string::npos) << replicas();

  // Another engine named now is refused: the checkpoint is the swarm's.
  auto other = run({"status", "--engine", "docker"});
  EXPECT_EQ(other.Status, 1) << other.Output;
  EXPECT_NE(other.Output.find("was installed on the engine \"swarm\""), std::string::npos) << other.Output;

  // The tests' application folder is a mount point, which stays (emptied), said so, no failure.
  auto removed = run({"uninstall", "--prune"});
  EXPECT_EQ(removed.Status, 0) << removed.Output;
  EXPECT_NE(removed.Output.find("/opt/vek is a mount point: what was in it was removed, and the folder stays"),
            std::string::npos)
      << removed.Output;
  EXPECT_EQ(removed.Output.find("Not removed:"), std::string::npos) << removed.Output;
  EXPECT_NE(removed.Output.find("The images on the swarm's other nodes stay"), std::string::npos) << removed.Output;
  EXPECT_EQ(replicas(), "");
  EXPECT_EQ(docker({"network", "ls", "-q", "--filter", "name=vek-checkpoint"}), "");
  EXPECT_EQ(docker({"ps", "-aq", "--filter", kMember}), "");
  EXPECT_EQ(docker({"volume", "ls", "-q", "--filter", kMember}), "");
}

// What --engine swarm refuses: an engine value that does not exist (when the command line is
// read), and a host outside any swarm (before the enrolment: the token stays unspent).
TEST_F(InstallTest, SwarmRefusesAnUnknownEngineAndAHostOutsideAnySwarm) {
  docker({"swarm", "leave", "--force"});
  auto unknown = install({"--engine", "kubernetes", "--token", kOneTimeToken});
  EXPECT_NE(unknown.Status, 0);
  EXPECT_NE(unknown.Output.find("kubernetes not in {docker,swarm}"), std::string::npos) << unknown.Output;

  auto outside = install({"--engine", "swarm", "--token", kOneTimeToken});
  EXPECT_EQ(outside.Status, 1) << outside.Output;
  EXPECT_NE(outside.Output.find(" ! This host is not part of a swarm (its engine says \"inactive\"): run \"docker "
                                "swarm init\" here"),
            std::string::npos)
      << outside.Output;
  EXPECT_TRUE(requestsTo(*service, "/v3/stations/start-install").empty());
  EXPECT_EQ(docker({"ps", "-aq", "--filter", kMember}), "");
}

// A swarm of two nodes on this machine: the sandbox's engine as its manager and a second
// engine, in a network namespace of its own, as a worker. The spread agents run on both; when
// the worker's engine stops, its tasks move to the manager and status says so.
struct TwoNodeSwarmTest : SwarmTest {
  std::unique_ptr<testing::TempDir> workerDir = std::make_unique<testing::TempDir>();
  std::unique_ptr<testing::ExtraEngine> worker;
  std::string advertise() override { return worker->HostAddress(); }

  void SetUp() override {
    worker = std::make_unique<testing::ExtraEngine>(
        workerDir->Path(),
        testing::ExtraEngineOptions{
            .Env = {{"DOCKER_SERVICE_PREFER_OFFLINE_IMAGE", "1"}}, .OwnNetwork = true, .Hostname = "vek-worker"});
    ASSERT_TRUE(worker->Ok()) << worker->Why();
    SwarmTest::SetUp();
    if (HasFatalFailure()) return;
    // The worker has the checkpoint's images as the manager has them (no registry is reached).
    std::string images;
    for (const auto& image : testing::CheckpointImages()) images += " " + kServiceRegistry + "/" + image;
    auto copied =
        base::RunProcess({"sh", "-c", "docker save" + images + " | DOCKER_HOST=" + worker->Host() + " docker load"},
                         {"", std::chrono::seconds(300), true});
    ASSERT_TRUE(copied.Ok()) << copied.Output;
    std::string token = docker({"swarm", "join-token", "-q", "worker"});
    ASSERT_FALSE(token.empty());
    token.pop_back();
    auto joined = workerDocker(
        {"swarm", "join", "--token", token, "--advertise-addr", worker->Address(), worker->HostAddress() + ":2377"});
    ASSERT_NE(joined.find("This node joined a swarm as a worker"), std::string::npos) << joined;
  }
  void TearDown() override {
    SwarmTest::TearDown();
    worker.reset();
  }
  std::string workerDocker(std::vector<std::string> args) {
    args.insert(args.begin(), {"docker", "--host", worker->Host()});
    return base::RunProcess(args, {"", std::chrono::seconds(120), true}).Output;
  }
  // How many running tasks of the service each node holds, "manager=2 vek-worker=2".
  static std::string spreadOf(const std::string& service) {
    std::map<std::string, int> counts;
    std::stringstream list(docker({"service", "ps", "--filter", "desired-state=running", "--format",
                                   "{{.Node}} {{.CurrentState}}", "vek_" + service}));
    for (std::string line; std::getline(list, line);)
      if (line.find(" Running") != std::string::npos) ++counts[line.substr(0, line.find(' '))];
    std::string out;
    for (const auto& [node, count] : counts) out += (out.empty() ? "" : " ") + node + "=" + std::to_string(count);
    return out;
  }
};

TEST_F(TwoNodeSwarmTest, SpreadsTheAgentsAndMovesThemWhenANodeFails) {
  // The worker is no place to deploy from.
  auto fromWorker =
      run({"install", "--engine", "swarm", "--token", kOneTimeToken}, runEnv({{"DOCKER_HOST", worker->Host()}}));
  EXPECT_EQ(fromWorker.Status, 1) << fromWorker.Output;
  EXPECT_NE(fromWorker.Output.find(" ! This host is a worker of its swarm"), std::string::npos) << fromWorker.Output;
  EXPECT_TRUE(requestsTo(*service, "/v3/stations/start-install").empty());

  const std::string manager = testing::ReadFile("/proc/sys/kernel/hostname").substr(0, 64);
  auto ran = install({"--engine", "swarm", "--token", kOneTimeToken, "--set", "fpm.replicas=4"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  std::string host = manager.substr(0, manager.find('\n'));
  EXPECT_EQ(spreadOf("fpm"), "vek-worker=2 " + host + "=2");
  // What shares a volume, a socket or a published port stays on the manager.
  for (const char* kept : {"redis", "nginx", "api", "cbot", "php-checks"})
    EXPECT_EQ(spreadOf(kept), host + "=1") << kept;

  EXPECT_EQ(statusJSON()["swarm"]["nodes"].size(), 2u);

  // The worker's engine stops: the swarm marks its node down and starts its tasks on the
  // manager; status reports the node and where the tasks run now.
  worker->Stop();
  ASSERT_TRUE(waitUntil([&] { return spreadOf("fpm") == host + "=4"; }, 90)) << spreadOf("fpm");
  // The other services move as well, each when the swarm gets to it: status turns healthy again.
  testing::Ran moved;
  EXPECT_TRUE(waitUntil([&] { return (moved = run({"status"})).Status == 0; }, 90)) << moved.Output;
  EXPECT_NE(moved.Output.find(" * Swarm node vek-worker (worker): down\n"), std::string::npos) << moved.Output;
  EXPECT_NE(moved.Output.find("    Swarm node " + host + " (manager): ready\n"), std::string::npos) << moved.Output;
  EXPECT_NE(moved.Output.find("    fpm: 4 of 4 tasks running\n"), std::string::npos) << moved.Output;
  EXPECT_EQ(moved.Output.find("vek-worker  "), std::string::npos) << moved.Output;
}

}  // namespace
}  // namespace vek::e2e
