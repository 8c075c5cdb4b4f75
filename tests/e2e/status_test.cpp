// The commands that only look: `status`, `check` and `doctor`, on a host without a checkpoint,
// with a healthy one and with a degraded one.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <ranges>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/checkpoint_fixture.hpp"
#include "e2e/sandbox.hpp"
#include "support/build_paths.hpp"
#include "support/checkpoint_images.hpp"
#include "support/engine_sandbox.hpp"
#include "support/extra_engine.hpp"
#include "vek/actions/kerberos.hpp"
#include "vek/base/host.hpp"
#include "vek/base/process.hpp"
#include "vek/base/run_lock.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/application.hpp"
#include "vek/runtime/inventory.hpp"

namespace vek::e2e {
namespace {

using testing::Reply;
using testing::RunProgram;
using testing::Spawn;

struct StatusTest : CheckpointTest {};

// `status` tells a host without a checkpoint, a healthy one and a degraded one apart by its exit
// status, as text and as JSON of the documented shape on standard output alone.
TEST_F(StatusTest, StatusTellsNotInstalledHealthyAndDegraded) {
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
  std::string redis = containerOf("redis");
  ASSERT_FALSE(redis.empty());
  docker({"stop", redis});
  auto degraded = status();
  EXPECT_EQ(degraded.Status, 2) << degraded.Output;
  EXPECT_NE(degraded.Output.find("    ! redis "), std::string::npos) << degraded.Output;
  EXPECT_NE(degraded.Output.find(" * Degraded: "), std::string::npos) << degraded.Output;
  EXPECT_NE(degraded.Output.find("  exited with code "), std::string::npos) << degraded.Output;
  EXPECT_NE(degraded.Output.find("Next: read the failing services' output"), std::string::npos) << degraded.Output;
  auto degradedJSON = document(status({"--output", "json"}));
  EXPECT_EQ(degradedJSON["state"], "degraded");
  EXPECT_EQ(degradedJSON["exitStatus"], 2);
  docker({"start", redis});

  // A container removed altogether: what the stored values run says it is missing.
  std::string cbot = containerOf("cbot");
  ASSERT_FALSE(cbot.empty());
  docker({"rm", "-f", cbot});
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

  // A container whose tag now names another image (a load moved it to a rebuilt one): the next
  // start would make it from another image than it runs, which is drift too.
  const std::string redisImage = kServiceRegistry + "/redis:6";
  const std::string redisID = base::TrimSpace(docker({"image", "inspect", "--format", "{{.Id}}", redisImage}));
  docker({"tag", testing::EngineSandbox::kBaseImage, redisImage});
  auto retagged = status();
  EXPECT_EQ(retagged.Status, 2) << retagged.Output;
  EXPECT_NE(retagged.Output.find("differs from the stored values: its image changes under the same tag: " + redisImage),
            std::string::npos)
      << retagged.Output;
  docker({"tag", redisID, redisImage});
  EXPECT_EQ(status().Status, 0);

  auto refused = status({"--output", "yaml"});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(testing::ReadFile(dir / "status.err").find("--output takes text, json or prometheus"), std::string::npos);
}

// The status as Prometheus reads it, for a host without a checkpoint, a healthy one, one with a
// container removed and a stopped one: promtool takes each, with the state that holds set. The
// textfile is written whatever the state, and only a folder it cannot write into fails the run.
TEST_F(StatusTest, MetricsForPrometheusInEachState) {
  auto metrics = [&](const char* state) {
    auto ran = RunProgram(Spawn{testing::kProgram,
                                {"--lang", "en", "status", "--output", "prometheus"},
                                runEnv(),
                                std::nullopt,
                                false,
                                (dir / "status.err").string()});
    testing::WriteFile(dir / "metrics.prom", ran.Output);
    auto checked = base::RunProcess({"sh", "-c", "promtool check metrics < " + (dir / "metrics.prom").string()},
                                    base::ProcessOptions{.CombineStderr = true});
    EXPECT_TRUE(checked.Ok()) << state << ": " << checked.Output << "\n" << ran.Output;
    EXPECT_NE(ran.Output.find(std::string("vek_checkpoint_state{state=\"") + state + "\"} 1\n"), std::string::npos)
        << state << "\n"
        << ran.Output;
    return ran;
  };
  auto none = metrics("not-installed");
  EXPECT_EQ(none.Status, 1);
  EXPECT_NE(none.Output.find("vek_last_deploy_timestamp_seconds 0\n"), std::string::npos) << none.Output;

  ASSERT_EQ(install({"--token", kOneTimeToken, "--activate"}).Status, 0);
  auto healthy = metrics("healthy");
  EXPECT_EQ(healthy.Status, 0);
  for (const char* line : {"vek_service_running_replicas{service=\"redis\"} 1\n",
                           "vek_service_desired_replicas{service=\"redis\"} 1\n", "vek_engine_proxy_ok 1\n"})
    EXPECT_NE(healthy.Output.find(line), std::string::npos) << line << "\n" << healthy.Output;
  EXPECT_EQ(healthy.Output.find("vek_last_deploy_timestamp_seconds 0\n"), std::string::npos) << healthy.Output;
  // Nothing of the station's secrets.
  auto record = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(healthy.Output.find(record["secret"].get<std::string>()), std::string::npos);

  docker({"rm", "-f", containerOf("cbot")});
  auto degraded = metrics("degraded");
  EXPECT_NE(degraded.Output.find("vek_service_running_replicas{service=\"cbot\"} 0\n"), std::string::npos)
      << degraded.Output;
  EXPECT_NE(degraded.Output.find("vek_service_desired_replicas{service=\"cbot\"} 1\n"), std::string::npos)
      << degraded.Output;

  // For node_exporter: the same, into the folder, exit 0 though the checkpoint is degraded.
  const auto textfiles = dir / "node-exporter";
  std::filesystem::create_directories(textfiles);
  auto written = run({"status", "--textfile", textfiles.string()});
  EXPECT_EQ(written.Status, 0) << written.Output;
  const std::string published = testing::ReadFile(textfiles / "vek_installer.prom");
  EXPECT_NE(published.find("vek_checkpoint_state{state=\"degraded\"} 1\n"), std::string::npos) << published;
  EXPECT_EQ(std::filesystem::status(textfiles / "vek_installer.prom").permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0644));
  auto nowhere = run({"status", "--textfile", (dir / "absent").string()});
  EXPECT_EQ(nowhere.Status, 1) << nowhere.Output;
  EXPECT_NE(nowhere.Output.find("The metrics cannot be written into the folder " + (dir / "absent").string()),
            std::string::npos)
      << nowhere.Output;

  ASSERT_EQ(run({"stop"}).Status, 0);
  metrics("degraded");
}

// An engine that takes the connection and never answers: the metrics run still ends well inside
// the timer unit's 50 s, and the file it leaves says "unknown", not the last "healthy".
TEST_F(StatusTest, AnEngineThatNeverAnswersIsPublishedAsUnknownInTime) {
  ASSERT_EQ(install({"--token", kOneTimeToken, "--activate"}).Status, 0);
  const auto textfiles = dir / "node-exporter";
  std::filesystem::create_directories(textfiles);
  ASSERT_EQ(run({"status", "--textfile", textfiles.string()}).Status, 0);
  ASSERT_NE(testing::ReadFile(textfiles / "vek_installer.prom").find("vek_checkpoint_state{state=\"healthy\"} 1\n"),
            std::string::npos);

  // Listening, never accepting: connections wait in the backlog, their requests unread.
  const auto socketPath = dir / "silent.sock";
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(silent, 64), 0);
  const auto began = std::chrono::steady_clock::now();
  auto published =
      run({"status", "--textfile", textfiles.string()}, {{"DOCKER_HOST", "unix://" + socketPath.string()}});
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(silent);
  EXPECT_EQ(published.Status, 0) << published.Output;
  EXPECT_LT(took, std::chrono::seconds(45));
  const std::string text = testing::ReadFile(textfiles / "vek_installer.prom");
  EXPECT_NE(text.find("vek_checkpoint_state{state=\"unknown\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vek_checkpoint_state{state=\"healthy\"} 0\n"), std::string::npos) << text;
}

// `check` passes a ready host and fails the right check, with its remedy, for a stopped engine,
// a wrong registry password, a proxy that refuses the tunnel and a subnet that is taken; an
// install whose checks fail stops before the enrolment.
TEST_F(StatusTest, CheckTellsWhatIsNotReadyAndInstallStopsOnIt) {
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

  // A browser's image is missing: check weighs it, as install does for a station that may run
  // webdriver agents.
  deploy::Application app = deploy::NewApp();
  const std::string browser = runtime::AppendBrowserImages(*app.Browsers, {}).front();
  docker({"rmi", "-f", browser});
  auto weighed = check();
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(std::vector<std::string>{browser}));
  EXPECT_NE(weighed.Output.find("needed for the 1 images still to pull"), std::string::npos) << weighed.Output;

  // The engine stopped (nothing listens where DOCKER_HOST points).
  auto stopped = check({}, {{"DOCKER_HOST", "unix://" + (dir / "no-engine.sock").string()}});
  EXPECT_EQ(stopped.Status, 1) << stopped.Output;
  EXPECT_NE(stopped.Output.find("start the Docker engine (systemctl start docker)"), std::string::npos)
      << stopped.Output;
  EXPECT_NE(testing::ReadFile(dir / "check.err").find(" ! Engine: "), std::string::npos);

  // A registry that refuses the login.
  auto [wrongJSON, wrongVerdicts] = verdicts(check({"--output", "json"}, registryEnv("not-the-password")));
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
  expectTokenNotSpent();
  docker({"network", "rm", "vek-check-taken"});
  // A subnet that is no address range fails the check, as the install refuses it.
  for (std::string invalid : {"10.231.0.0/33", "10.231.0.0"}) {
    auto malformed = check({"--subnet", invalid});
    EXPECT_EQ(malformed.Status, 1) << malformed.Output;
    EXPECT_NE(testing::ReadFile(dir / "check.err")
                  .find(" ! Subnet: " + invalid + " is not an address range such as 10.20.0.0/16"),
              std::string::npos)
        << invalid;
  }
}

// `doctor` on a checkpoint installed with known secrets: one 0600 file that lists what it holds,
// and none of the secrets anywhere in it, byte for byte.
TEST_F(StatusTest, DoctorBundlesWhatSupportNeedsWithoutASecret) {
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
  EXPECT_NE(dash.Output.find("doctor writes the archive to a file, not to standard output"), std::string::npos)
      << dash.Output;
  EXPECT_EQ(dash.Output.find("Initialization"), std::string::npos) << dash.Output;
}

}  // namespace
}  // namespace vek::e2e
