// `install` as an operator runs it: the enrolment, the pulls, the start, the wait, the report,
// and every way it stops, with what it leaves and what it tells the operator to do next.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

struct InstallTest : CheckpointTest {};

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
  std::string tunnel = containerOf("optunnel");
  ASSERT_FALSE(tunnel.empty());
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
  auto env = registryEnv();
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

// A login the registry refuses stops the install before the enrolment: the token stays unspent.
TEST_F(InstallTest, AWrongRegistryPasswordStopsTheInstallBeforeTheEnrolment) {
  auto& sandbox = testing::EngineSandbox::Get();
  const std::string wrong = "not-the-password-5d1";
  auto env = registryEnv(wrong);
  auto ran = run({"install", "--token", kOneTimeToken, "--activate"}, env);
  EXPECT_EQ(ran.Status, 1) << ran.Output;
  EXPECT_NE(ran.Output.find(" ! The registry https://" + sandbox.Registry() + " refused the login of " +
                            sandbox.User() + ": set VEK_REGISTRY_USERNAME and VEK_REGISTRY_PASSWORD"),
            std::string::npos)
      << ran.Output;
  EXPECT_NE(ran.Output.find("the one-time token was not used"), std::string::npos) << ran.Output;
  expectTokenNotSpent();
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
  auto env = registryEnv("", {{"DOCKER_HOST", small.Host()}});
  auto ran = run({"install", "--token", kOneTimeToken, "--activate"}, env);
  EXPECT_EQ(ran.Status, 1) << ran.Output;
  EXPECT_NE(ran.Output.find(" ! The engine's data root " + small.DataRoot().string() +
                            " has 64 MiB free, and the "
                            "images need about 5"),
            std::string::npos)
      << ran.Output;
  EXPECT_NE(ran.Output.find("the one-time token was not used"), std::string::npos) << ran.Output;
  expectTokenNotSpent();
  EXPECT_EQ(ran.Output.find("Downloading images"), std::string::npos) << ran.Output;
  EXPECT_GT(sandbox.ManifestRequests("redis:6"), 0);
  // The images the registry does not hold are named in the log as not counted; the browsers'
  // images, which the station's agents may need, are among those weighed before the enrolment.
  EXPECT_NE(log().find("its size is not counted"), std::string::npos);
  EXPECT_NE(log().find("vek/browsers/firefox:124.0-24.4"), std::string::npos);
  EXPECT_EQ(log().find(sandbox.Password()), std::string::npos);
}

// What the install can know before the enrolment refuses it there: values that do not render
// or that compose refuses, an image the registry does not have. The one-time token is not
// offered, and the plan of the same command shows the refusal.
TEST_F(InstallTest, WhatCanBeKnownBeforeTheEnrolmentKeepsTheTokenUnspent) {
  auto& sandbox = testing::EngineSandbox::Get();
  const std::string registry = sandbox.Registry();
  for (const auto& image : testing::CheckpointImages()) ASSERT_TRUE(sandbox.MakeLocal(registry + "/" + image)) << image;
  const std::string absent = registry + "/debian12/vek-pop-cbot:no-such-tag";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string said;
    std::string planned;  // the plan's refusal; empty: the plan itself cannot be made
  } cases[] = {
      {"replicas that are no number", {"--set", "cbot.replicas=abc"}, "The values cannot be deployed: ", ""},
      {"a control character in a value",
       {"--set", "ccagent.configuration.maxWorkers=20\nVEK_INJECTED=1"},
       "The values cannot be deployed: ",
       ""},
      {"an image the registry does not have",
       {"--set", "cbot.image.tag=no-such-tag"},
       "does not have this image for this platform: " + absent +
           " (the manifest of debian12/vek-pop-cbot:no-such-tag "
           "cannot be read: the registry answered 404)",
       absent + ": not in the registry for this platform"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"install", "--token", kOneTimeToken, "--activate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto ran = run(args, registryEnv());
    EXPECT_EQ(ran.Status, 1) << c.name << "\n" << ran.Output;
    EXPECT_NE(ran.Output.find(c.said), std::string::npos) << c.name << "\n" << ran.Output;
    EXPECT_NE(ran.Output.find("the one-time token was not used"), std::string::npos) << c.name << "\n" << ran.Output;
    EXPECT_EQ(routes.Redemptions(kOneTimeToken), 0) << c.name;
    EXPECT_TRUE(containerOf("cbot").empty()) << c.name;
    args.push_back("--dry-run");
    auto plan = run(args, registryEnv());
    if (c.planned.empty()) {
      EXPECT_EQ(plan.Status, 1) << c.name << "\n" << plan.Output;
      EXPECT_NE(plan.Output.find("The plan cannot be made"), std::string::npos) << c.name << "\n" << plan.Output;
    } else {
      EXPECT_TRUE(std::regex_search(plan.Output, std::regex("images +refuse +" + c.planned))) << c.name << "\n"
                                                                                              << plan.Output;
    }
  }
  // The engine's data root out of this host's sight (a remote engine's): its free space is not
  // known, and the registry is still asked for the images before the token is spent.
  const std::string dataRoot = base::TrimSpace(docker({"info", "--format", "{{.DockerRootDir}}"}));
  ASSERT_FALSE(dataRoot.empty());
  auto remote = RunProgram(
      Spawn{"/usr/bin/unshare",
            {"--mount", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs none \"$(dirname \"$0\")\" && exec \"$@\"", dataRoot, testing::kProgram, "--lang", "en",
             "install", "--token", kOneTimeToken, "--activate", "--set", "cbot.image.tag=no-such-tag"},
            registryEnv()});
  EXPECT_EQ(remote.Status, 1) << remote.Output;
  EXPECT_NE(remote.Output.find("does not have this image for this platform: " + absent), std::string::npos)
      << remote.Output;
  EXPECT_NE(remote.Output.find("the one-time token was not used"), std::string::npos) << remote.Output;
  expectTokenNotSpent();
}

// An image the registry cannot give ends the install with the engine's reason and a report of failure.
TEST_F(InstallTest, AFailedPullIsReported) {
  docker({"rmi", "registry.vek-monitoring.example/redis:6"});
  auto ran = install({"--token", kOneTimeToken, "--activate"});
  EXPECT_EQ(ran.Status, 1);
  EXPECT_NE(ran.Output.find("registry.vek-monitoring.example"), std::string::npos) << ran.Output;
  EXPECT_EQ(ran.Output.find("All images were downloaded properly"), std::string::npos);
  expectReportedFailure(ran.Output);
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
  expectReportedFailure(ran.Output);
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
  expectReportedFailure(sick.Output);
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
  auto report = nlohmann::json::parse(service->Requests().back().Body);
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
  expectReportedFailure(ran.Output);
  // The report was taken (200), which also removes the rendered files.
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));
}

// A failure after the enrolment leaves a recorded install: the same command, without a token,
// goes on with the station (no second redemption) and finishes; uninstall then tells the
// service with the recorded station token.
TEST_F(InstallTest, AnInstallThatFailedAfterTheEnrolmentIsFinishedByTheSameCommand) {
  routes.RefuseSecondRedemption = true;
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
  EXPECT_EQ(routes.Redemptions(kOneTimeToken), 1);
  EXPECT_EQ(requestsTo("/v3/stations/start-install").size(), 1u);
  auto reports = requestsTo("/v3/stations/end-install?token=" + kStationToken);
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
  EXPECT_EQ(routes.Redemptions("another-one-time-token"), 0);

  auto removed = run({"uninstall"});
  ASSERT_EQ(removed.Status, 0) << removed.Output;
  EXPECT_EQ(service->Requests().back().Target, "/v3/stations/uninstall?token=" + kStationToken);
  for (const auto& secret : {kStationToken, kSecret}) {
    EXPECT_EQ(finished.Output.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }
}

// A checkpoint network left with another subnet than --subnet asks for is replaced when no
// container uses it, and refuses the install before the enrolment, naming both, when one does.
TEST_F(InstallTest, ANetworkWithAnotherSubnetIsReplacedOrRefused) {
  docker({"network", "create", "--subnet", "10.241.0.0/24", "vek-checkpoint"});
  docker({"run", "-d", "--name", "vek-e2e-holder", "--network", "vek-checkpoint", kServiceRegistry + "/redis:6"});
  const std::vector<std::string> args{"--token", kOneTimeToken, "--activate", "--subnet", "10.242.0.0/24"};
  auto refused = install(args);
  docker({"rm", "-f", "vek-e2e-holder"});
  EXPECT_EQ(refused.Status, 1) << refused.Output;
  EXPECT_NE(refused.Output.find("the network vek-checkpoint on this engine has the subnet 10.241.0.0/24 and 1 "
                                "container(s) use it, but --subnet asks for 10.242.0.0/24"),
            std::string::npos)
      << refused.Output;
  expectTokenNotSpent();
  auto ran = install(args);
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find("The unused network vek-checkpoint (subnet 10.241.0.0/24) was replaced by one with the "
                            "subnet 10.242.0.0/24"),
            std::string::npos)
      << ran.Output;
  EXPECT_EQ(
      docker({"network", "inspect", "--format", "{{range .IPAM.Config}}{{println .Subnet}}{{end}}", "vek-checkpoint"})
          .rfind("10.242.0.0/24\n", 0),
      0u);
}

// Without a terminal and without --activate the activation question has no answer: the station
// is not activated, and the run says so and how an unattended run chooses.
TEST_F(InstallTest, AnUnansweredActivationIsSaid) {
  auto ran = install({"--token", kOneTimeToken});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find("\n * The activation question had no answer (EOF): the station is installed but not "
                            "activated. An unattended install activates it with --activate\n"),
            std::string::npos)
      << ran.Output;
  EXPECT_EQ(nlohmann::json::parse(service->Requests().back().Body)["activate"], false);
  EXPECT_NE(log().find("The activation question had no answer (EOF): the station is not activated"), std::string::npos);
}

// An end report the service did not take is sent again by the next run, which redeems nothing.
TEST_F(InstallTest, AnEndReportThatFailedIsSentAgain) {
  routes.RefuseSecondRedemption = true;
  routes.EndFailures = 1;
  auto failed = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(failed.Status, 1) << failed.Output;
  EXPECT_NE(failed.Output.find(kHowToContinue), std::string::npos) << failed.Output;
  EXPECT_NE(failed.Output.find("Can not continue with the installation process"), std::string::npos) << failed.Output;
  EXPECT_EQ(failed.Output.find("completed successfully"), std::string::npos) << failed.Output;

  auto finished = install({"--token", kOneTimeToken, "--activate"});  // the spent token is not used again
  ASSERT_EQ(finished.Status, 0) << finished.Output;
  EXPECT_EQ(routes.Redemptions(kOneTimeToken), 1);
  auto reports = requestsTo("/v3/stations/end-install");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(reports[1].Body)["success"], true);
  EXPECT_EQ(nlohmann::json::parse(reports[1].Body)["activate"], true);
}

// Killed dead after any step of an enrolled install, the same command finishes it: the same
// containers and stored values as a run that was never interrupted, one redemption per token.
TEST_F(InstallTest, KilledAfterAnyStepTheSameCommandFinishes) {
  routes.RefuseSecondRedemption = true;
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
    EXPECT_EQ(routes.Redemptions(token), 1) << step;
    EXPECT_EQ(names(), wantNames) << step;
    EXPECT_EQ(storedValues(), wantValues) << step;
    EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env")) << step;
    EXPECT_EQ(nlohmann::json::parse(service->Requests().back().Body)["success"], true) << step;
  }
}

// A public checkpoint: no enrolment, the resolver created beside compose at the stored address.
TEST_F(InstallTest, PublicCheckpointWithItsResolver) {
  // One agent of each kind: the browsers' images too (the fixture makes them local).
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
  std::string nginx = containerOf("nginx");
  ASSERT_FALSE(nginx.empty());
  std::string ports = docker({"port", nginx});
  EXPECT_NE(ports.find("443/tcp -> 0.0.0.0:443"), std::string::npos) << ports;
  EXPECT_NE(ports.find("80/tcp -> 127.0.0.1:80"), std::string::npos) << ports;
  std::string exporter = containerOf("rurevido");
  ASSERT_FALSE(exporter.empty());
  std::string exporterEnv = docker({"inspect", "--format", "{{json .Config.Env}}", exporter});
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
  auto reports = requestsTo("/v3/stations/end-install?token=" + kStationToken);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reports[0].Body)["success"], false);
}

// A network of the checkpoint's name but of another kind (a configuration-only one here; a bridge
// left by a checkpoint on one engine, on a swarm) is replaced when nothing uses it, saying so.
TEST_F(InstallTest, AnUnusedNetworkOfAnotherKindIsReplaced) {
  routes.Enrolment.clear();  // the run stops at the enrolment, past the network
  docker({"network", "create", "--config-only", "vek-checkpoint"});
  ASSERT_EQ(docker({"network", "inspect", "-f", "{{.Driver}}", "vek-checkpoint"}), "null\n");
  auto replaced = install({"--token", kOneTimeToken});
  EXPECT_NE(replaced.Output.find("The unused network vek-checkpoint (driver null, scope local) was replaced by one "
                                 "with the driver bridge (scope local)"),
            std::string::npos)
      << replaced.Output;
  EXPECT_EQ(docker({"network", "inspect", "-f", "{{.Driver}}", "vek-checkpoint"}), "bridge\n");
  EXPECT_EQ(requestsTo("/v3/stations/start-install").size(), 1u);
}

TEST_F(InstallTest, RefusedTokenAndFailedProbe) {
  routes.Enrolment.clear();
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

}  // namespace
}  // namespace vek::e2e
