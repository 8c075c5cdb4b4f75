// A checkpoint after its installation: update and rollback, export, Kerberos, uninstall.

#include <fmt/format.h>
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
#include "support/cpu_load.hpp"
#include "support/engine_sandbox.hpp"
#include "support/extra_engine.hpp"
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

struct LifecycleTest : CheckpointTest {};

// A half install (compose could not start a service) goes as completely as a whole one: the
// containers, the journal with the cache, and the notice with the recorded station token.
TEST_F(LifecycleTest, UninstallRemovesAHalfInstall) {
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

// An update whose service cannot start leaves the checkpoint as it was; a good update can be
// rolled back to the values before it.
TEST_F(LifecycleTest, AFailedUpdateBringsThePreviousCheckpointBackAndRollbackReturns) {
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
  // What it leaves is gone from the record, and it says so.
  EXPECT_NE(
      back.Output.find("The values the rollback left are not kept: to return to them, run update with them again"),
      std::string::npos)
      << back.Output;
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["Values"], nlohmann::json::parse(storedBefore)["Values"]);
  EXPECT_FALSE(stored.contains("history"));
  auto nothing = run({"rollback"});
  EXPECT_EQ(nothing.Status, 1);
  EXPECT_NE(nothing.Output.find("There are no earlier values to go back to"), std::string::npos) << nothing.Output;
}

// An update to a service that crash-loops fails and is rolled back every time, on a host whose
// every core is busy: whether its container exits at once, after the settle window's second, or
// a moment after the window, the engine's record of its exits tells, not the time the program
// happened to look.
TEST_F(LifecycleTest, ACrashLoopFailsTheUpdateEveryTimeOnABusyHost) {
  auto installed = install({"--token", kOneTimeToken, "--activate", "--settle", "1"});
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  const std::string storedBefore = testing::ReadFile(cache / "cache.json");
  struct Row {
    const char* tag;
    double seconds;
  } rows[] = {{"exits-at-once", 0}, {"exits-after-a-second", 1}, {"exits-after-the-window", 1.2}};
  for (const auto& row : rows)
    ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalExitingAfter(
        std::string("registry.vek-monitoring.example/redis:") + row.tag, row.seconds, "redis-crash-loop"));
  testing::CpuLoad load;
  ASSERT_GT(load.Children(), 1u);
  for (int round = 0; round < 2; ++round)
    for (const auto& row : rows) {
      SCOPED_TRACE(fmt::format("{}, round {}", row.tag, round + 1));
      auto sick =
          run({"update", "--set", std::string("redis.image.tag=") + row.tag, "--settle", "1", "--wait-timeout", "40s"});
      EXPECT_EQ(sick.Status, 1) << sick.Output;
      EXPECT_NE(sick.Output.find(" ! The update was rolled back: not running: redis"), std::string::npos)
          << sick.Output;
      EXPECT_EQ(sick.Output.find("completed successfully"), std::string::npos) << sick.Output;
      EXPECT_EQ(testing::ReadFile(cache / "cache.json"), storedBefore);
      EXPECT_EQ(docker({"inspect", "--format", "{{.Config.Image}} {{.State.Status}}", "redis"}),
                "registry.vek-monitoring.example/redis:6 running\n");
    }
}

// The site's trusted keys are its trust in its bundles, not the checkpoint's state: uninstall
// keeps them, with or without --prune, and removes the rest of the configuration folder. Its plan
// names every path the run removes, the proxy's environment file left without its drop-in (it
// holds the password) among them.
TEST_F(LifecycleTest, UninstallKeepsTheTrustedKeysAndPlansEveryRemoval) {
  ASSERT_EQ(install({"--token", kOneTimeToken, "--activate"}).Status, 0);
  const auto config = dir / "etc-vek";
  std::filesystem::create_directories(config / "trusted-keys");
  testing::WriteFile(config / "trusted-keys" / "site.pub", "untrusted comment: the site's key\n");
  testing::WriteFile(config / "krb5.conf", "[libdefaults]\n");
  const std::filesystem::path proxyEnv = "/etc/systemd/system/docker.service.d/http-proxy.env";
  std::filesystem::create_directories(proxyEnv.parent_path());
  testing::WriteFile(proxyEnv, "HTTP_PROXY=http://u:proxy-password-31@proxy:3128\n");
  const std::map<std::string, std::string> env = {{"VEK_GENERAL_CONFIG_FOLDER", config.string()}};

  for (bool prune : {false, true}) {
    SCOPED_TRACE(prune ? "--prune" : "without --prune");
    if (prune) {
      ASSERT_EQ(install({"--token", kOneTimeToken, "--activate"}).Status, 0);
      testing::WriteFile(config / "krb5.conf", "[libdefaults]\n");
      testing::WriteFile(proxyEnv, "HTTP_PROXY=http://u:proxy-password-31@proxy:3128\n");
    }
    std::vector<std::string> args = {"uninstall", "--no-notice"};
    if (prune) args.push_back("--prune");
    auto planArgs = args;
    planArgs.insert(planArgs.begin(), {"--lang", "en"});
    planArgs.insert(planArgs.end(), {"--dry-run", "--output", "json"});
    // The plan as JSON is standard output alone.
    auto planned =
        RunProgram(Spawn{testing::kProgram, planArgs, runEnv(env), std::nullopt, false, (dir / "plan.err").string()});
    ASSERT_EQ(planned.Status, 0) << planned.Output;
    std::set<std::string> steps;
    const auto plan = nlohmann::json::parse(planned.Output);
    for (const auto& step : plan["steps"])
      steps.insert(step["area"].get<std::string>() + " " + step["action"].get<std::string>() + " " +
                   step["subject"].get<std::string>());
    for (const auto& want :
         std::vector<std::string>{"files remove " + proxyEnv.string(), std::string("engine reload systemd"),
                                  "files remove " + config.string()})
      EXPECT_TRUE(steps.contains(want)) << want << "\n" << planned.Output;
    EXPECT_EQ(planned.Output.find("proxy-password-31"), std::string::npos);

    const auto reloads = testing::ReadFile(dir / "systemctl.log");
    auto removed = run(args, runEnv(env));
    ASSERT_EQ(removed.Status, 0) << removed.Output;
    EXPECT_FALSE(std::filesystem::exists(proxyEnv));
    EXPECT_TRUE(testing::ReadFile(dir / "systemctl.log").substr(reloads.size()).ends_with("daemon-reload\n"));
    EXPECT_FALSE(std::filesystem::exists(config / "krb5.conf"));
    EXPECT_EQ(testing::ReadFile(config / "trusted-keys" / "site.pub"), "untrusted comment: the site's key\n");
  }
}

// Uninstall keeps the data unless told to prune; with --no-notice and no token the service is not told.
TEST_F(LifecycleTest, UninstallWithAndWithoutPrune) {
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
  // After an update to a new tag, prune removes the image the checkpoint runs now, as its plan says.
  const std::string next = kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next";
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(next));
  auto updated = run({"update", "--set", "cbot.image.tag=e2e-next"});
  ASSERT_EQ(updated.Status, 0) << updated.Output;
  auto prunePlan = run({"uninstall", "--prune", "--dry-run"});
  EXPECT_NE(prunePlan.Output.find(next + ": the checkpoint's image (--prune)"), std::string::npos) << prunePlan.Output;
  // A network and a volume another container still uses cannot go: each failure is shown and the
  // status says so.
  std::string volume = docker({"volume", "ls", "-q", "--filter", kMember});
  volume = volume.substr(0, volume.find('\n'));
  ASSERT_FALSE(volume.empty());
  docker({"run", "-d", "--name", "vek-e2e-elsewhere", "--network", "vek-checkpoint", "-v", volume + ":/kept",
          "registry.vek-monitoring.example/redis:6"});
  // (Nor does the service take the notice, for the part below: the cache stays for it.)
  routes.UninstallStatus = 500;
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
  EXPECT_EQ(docker({"images", "-q", next}), "");
  // The tests bind a folder at /opt/vek, as an operator mounts a disk there: emptied, kept, said
  // so, and no failure for it.
  EXPECT_TRUE(std::filesystem::exists("/opt/vek") && std::filesystem::is_empty("/opt/vek"));
  EXPECT_NE(pruned.Output.find("/opt/vek is a mount point: what was in it was removed, and the folder stays"),
            std::string::npos)
      << pruned.Output;
  EXPECT_EQ(pruned.Output.find("Not removed: the application folder"), std::string::npos) << pruned.Output;
  // status names what is left to do, not a start of what is gone.
  auto pending = run({"--lang", "en", "status"});
  EXPECT_EQ(pending.Status, 2) << pending.Output;
  EXPECT_NE(pending.Output.find("Next: the checkpoint was removed, but the service was not told: run uninstall again "
                                "to tell it, or uninstall --no-notice"),
            std::string::npos)
      << pending.Output;
  routes.UninstallStatus = 204;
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
TEST_F(LifecycleTest, ExportWritesTheFinalValuesAndInInstallerModeTheFiles) {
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
  auto modeOf = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(modeOf(out), 0700u);  // made here: the owner's alone
  EXPECT_EQ(modeOf(out / "values.yaml"), 0600u);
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
  for (const char* name : {".env", "docker-compose.yaml", "values.yaml"}) EXPECT_EQ(modeOf(out / name), 0600u) << name;

  testing::WriteFile(dir / "not-a-folder", "");
  auto failed = run({"export", "-o", (dir / "not-a-folder").string()});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_NE(failed.Output.find((dir / "not-a-folder" / "values.yaml").string()), std::string::npos) << failed.Output;
  EXPECT_EQ(failed.Output.find("All files exported"), std::string::npos);
}

// The Kerberos configuration reaches the three agents that use it; the other services stay.
TEST_F(LifecycleTest, KerberosUpdateMountsTheCopiesIntoTheAgents) {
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

  // An agent that does not stay up once made anew (its image now one that exits) fails the
  // update: it is never reported as restarted.
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalExiting(
      "registry.vek-monitoring.example/debian12/vek-pop-jmeter-2:24.4.2-prod", "jmeter-gives-up"));
  testing::WriteFile(dir / "krb5.conf", "[libdefaults]\n default_realm = OTHER.TEST\n");
  {
    std::filesystem::create_directories(actions::kKerberosFolder);
    BindMount snippets(dir / "krb5.conf.d", actions::kKerberosFolder);
    ASSERT_TRUE(snippets.ok);
    auto sick =
        run({"update", "kerberos", "-f", (dir / "krb5.conf").string(), "--settle", "1", "--wait-timeout", "20s"});
    EXPECT_EQ(sick.Status, 1) << sick.Output;
    EXPECT_EQ(sick.Output.find("Update was sucessfull"), std::string::npos) << sick.Output;
    EXPECT_NE(sick.Output.find("run update kerberos again"), std::string::npos) << sick.Output;
  }
  if (!hostHasFolder) std::filesystem::remove(actions::kKerberosFolder);

  if (!hostHasFolder) {  // this host has no /etc/krb5.conf.d of its own: the update fails
    auto without = run({"update", "kerberos", "-f", (dir / "krb5.conf").string()});
    EXPECT_EQ(without.Status, 1);
    EXPECT_NE(without.Output.find(" ! Kerberos update failed, please check the log for more information\n"),
              std::string::npos)
        << without.Output;
  }
}

}  // namespace
}  // namespace vek::e2e
