// --dry-run on every command that changes the host: the plan, and nothing changed.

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

// What --dry-run may look at but never change: the installer's folders and files, the engine's
// containers, networks, volumes, images and proxy, and what the service was sent.
struct HostSnapshot {
  std::map<std::string, std::string> files;
  std::string engine;
  std::vector<std::string> sent;
  bool operator==(const HostSnapshot&) const = default;
};

struct DryRunTest : CheckpointTest {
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
  // `args` with --dry-run: status `status` (1: the plan refuses), and the host as it was.
  testing::Ran dryRun(std::vector<std::string> args, std::map<std::string, std::string> env = {}, int status = 0) {
    HostSnapshot before = snapshot();
    args.push_back("--dry-run");
    // A plan as JSON is standard output alone; the other lines go to standard error.
    bool json = std::ranges::find(args, "json") != args.end();
    args.insert(args.begin(), {"--lang", "en"});
    auto ran = RunProgram(Spawn{testing::kProgram, args, env.empty() ? runEnv() : env, std::nullopt, false,
                                json ? (dir / "dry-run.err").string() : ""});
    EXPECT_EQ(ran.Status, status) << ran.Output << (json ? testing::ReadFile(dir / "dry-run.err") : "");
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
};

// What a run changes that its plan speaks of.
struct RunTrace {
  std::map<std::string, std::pair<std::string, std::string>> containers;  // name: ID, state
  std::string systemctl;                                                  // the recording systemctl's lines
  std::map<std::string, std::optional<std::string>> files;                // the engine's settings files
  std::string network;                                                    // the checkpoint network's ID, if any
  std::map<std::string, std::string> images;                              // reference: image ID
};

// The plan against the run: for each command, its JSON plan, then the command itself, then
// each step of the plan against what changed (containers by ID, the engine's settings files,
// the recording systemctl, images). Nothing the plan keeps changes, and everything it names
// happens.
struct PlanAgainstRunTest : DryRunTest {
  RunTrace trace() {
    RunTrace t;
    std::stringstream listed(docker({"ps", "-a", "--no-trunc", "--filter", kMember, "--format",
                                     "{{.ID}} {{.State}} {{.Label \"com.docker.compose.service\"}} "
                                     "{{.Label \"com.docker.compose.container-number\"}}"}));
    for (std::string id, state, name, number; listed >> id >> state >> name >> number;)
      t.containers[number == "1" ? name : name + "-" + number] = {id, state};
    t.systemctl = testing::ReadFile(dir / "systemctl.log");
    for (const std::string file : {"/etc/docker/daemon.json", "/etc/systemd/system/docker.service.d/http-proxy.conf",
                                   "/etc/systemd/system/docker.service.d/http-proxy.env"})
      t.files[file] = std::filesystem::exists(file) ? std::optional(testing::ReadFile(file)) : std::nullopt;
    t.network = base::TrimSpace(docker({"network", "ls", "-q", "--no-trunc", "--filter", "name=^vek-checkpoint$"}));
    std::stringstream images(docker({"images", "--no-trunc", "--format", "{{.Repository}}:{{.Tag}} {{.ID}}"}));
    for (std::string reference, id; images >> reference >> id;) t.images[reference] = id;
    return t;
  }

  // `status`: the run's (1: it ends with something left, as its plan says).
  void expectRunAsPlanned(std::vector<std::string> args, std::map<std::string, std::string> env = {}, int status = 0) {
    std::vector<std::string> planArgs = args;
    planArgs.insert(planArgs.end(), {"--output", "json"});
    auto planned = dryRun(planArgs, env);
    auto plan = nlohmann::json::parse(planned.Output, nullptr, false);
    ASSERT_TRUE(plan.is_object()) << planned.Output;
    const RunTrace before = trace();
    const std::size_t logged = log().size();
    auto ran = run(args, env);
    ASSERT_EQ(ran.Status, status) << ran.Output;
    const RunTrace after = trace();
    const std::string row = args[0] + (args.size() > 1 ? " " + args[1] : "");
    // The run logs what it decided as its plan shows it: the engine's steps, and the network's
    // where the command decides it (install, uninstall).
    const std::string runLog = log().substr(logged);
    for (const auto& step : plan["steps"]) {
      const std::string area = step["area"];
      if (area != "engine" && !(area == "network" && (args[0] == "install" || args[0] == "uninstall"))) continue;
      const std::string line = area + " " + step["action"].get<std::string>() + " " +
                               step["subject"].get<std::string>() + ": " + step["why"].get<std::string>();
      EXPECT_NE(runLog.find(line), std::string::npos) << row << ": not in the run's log: " << line;
    }
    const std::string restarts = after.systemctl.substr(before.systemctl.size());
    bool restartPlanned = false, reloadPlanned = false;
    for (const auto& step : plan["steps"]) {
      const std::string area = step["area"], action = step["action"], subject = step["subject"];
      const std::string what = row + ": " + area + " " + action + " " + subject;
      if (area == "engine") {
        restartPlanned = restartPlanned || action.find("restart") != std::string::npos;
        reloadPlanned = reloadPlanned || action.find("reload") != std::string::npos;
      } else if (area == "service") {
        const bool was = before.containers.contains(subject), is = after.containers.contains(subject);
        if (action == "remove") {
          EXPECT_FALSE(is) << what;
          continue;
        }
        ASSERT_TRUE(is) << what;
        const auto& [id, state] = after.containers.at(subject);
        EXPECT_EQ(state, "running") << what;
        if (action == "create") {
          EXPECT_FALSE(was) << what;
        }
        if (action == "keep" || action == "start") {
          EXPECT_EQ(id, before.containers.at(subject).first) << what;
        }
        if (action == "recreate") {
          EXPECT_NE(id, before.containers.at(subject).first) << what;
        }
      } else if (area == "files" && after.files.contains(subject)) {
        if (action == "keep") {
          EXPECT_EQ(after.files.at(subject), before.files.at(subject)) << what;
        }
        if (action == "write") {
          EXPECT_NE(after.files.at(subject), before.files.at(subject)) << what;
        }
        if (action == "remove") {
          EXPECT_FALSE(after.files.at(subject)) << what;
        }
      } else if (area == "network") {
        if (action == "keep") {
          EXPECT_EQ(after.network, before.network) << what;
        }
        if (action == "create" || action == "recreate") {
          EXPECT_FALSE(after.network.empty()) << what;
          EXPECT_NE(after.network, before.network) << what;
        }
        if (action == "remove") {
          EXPECT_EQ(after.network, "") << what;
        }
      } else if (area == "images" && action == "pull") {
        EXPECT_FALSE(before.images.contains(subject)) << what;
        EXPECT_TRUE(after.images.contains(subject)) << what;
      } else if (area == "images" && action == "retag") {
        auto id = [&](const RunTrace& t) { return t.images.contains(subject) ? t.images.at(subject) : ""; };
        EXPECT_NE(id(after), id(before)) << what;
      } else if (area == "images" && action == "load") {
        EXPECT_NE(after.images, before.images) << what;
      } else if (area == "images" && action == "remove") {
        EXPECT_NE(RunProgram(Spawn{"/usr/bin/docker", {"image", "inspect", subject}, {}}).Status, 0) << what;
      }
    }
    // Settings files the plan does not name stay as they are.
    for (const auto& [file, text] : before.files) {
      bool named = false;
      for (const auto& step : plan["steps"]) named = named || step["subject"] == file;
      if (!named) {
        EXPECT_EQ(after.files.at(file), text) << row << ": " << file << " changed unplanned";
      }
    }
    EXPECT_EQ(restarts.find("restart docker") != std::string::npos, restartPlanned) << row << "\n" << planned.Output;
    EXPECT_EQ(restarts.find("daemon-reload") != std::string::npos, reloadPlanned) << row << "\n" << planned.Output;
  }
};

TEST_F(PlanAgainstRunTest, EachCommandDoesWhatItsPlanSays) {
  // daemon.json holds the log settings already, in another text than the program writes.
  testing::WriteFile("/etc/docker/daemon.json",
                     R"({"log-opts":{"max-size":"20m","max-file":"2"},"data-root":"/var/lib/docker",)"
                     R"("log-driver":"json-file"})");
  expectRunAsPlanned({"install", "--token", kOneTimeToken, "--activate"});
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "");  // the engine kept its containers

  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next"));
  expectRunAsPlanned({"update", "--set", "cbot.image.tag=e2e-next", "--settle", "1"});
  // Back to the first tag from a bundle: loaded, not pulled, and cbot alone made again.
  const auto bundle = dir / "bundle";
  auto made = createBundle({bundle.string(), "--browsers"});
  ASSERT_EQ(made.Status, 0) << made.Output;
  expectRunAsPlanned({"update", "--bundle", bundle.string(), "--set", "cbot.image.tag=24.4.2-prod", "--settle", "1"});
  expectRunAsPlanned({"update", "--set", "cbot.image.tag=e2e-next", "--settle", "1"});
  expectRunAsPlanned({"proxy", "--proxy-input", "env", "--settle", "1"}, proxyEnv(3128));
  // The NO_PROXY list alone changes.
  expectRunAsPlanned({"proxy", "--proxy-input", "env", "--no-proxy", "mirror.internal", "--settle", "1"},
                     proxyEnv(3128));
  // An engine restart an earlier run left pending (the proxy's, say, whose restart failed) comes
  // before the krb5 mounts, as the plan says.
  auto record = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  record["enginePending"] = "restart";
  testing::WriteFile(cache / "cache.json", record.dump());
  testing::WriteFile(dir / "krb5.conf", "[libdefaults]\n  default_realm = EXAMPLE.TEST\n");
  {
    const bool hostHasFolder = std::filesystem::exists(actions::kKerberosFolder);
    std::filesystem::create_directories(dir / "krb5.conf.d");
    std::filesystem::create_directories(actions::kKerberosFolder);
    {
      BindMount snippets(dir / "krb5.conf.d", actions::kKerberosFolder);
      ASSERT_TRUE(snippets.ok);
      expectRunAsPlanned({"update", "kerberos", "-f", (dir / "krb5.conf").string(), "--settle", "1"});
    }
    if (!hostHasFolder) std::filesystem::remove(actions::kKerberosFolder);
  }
  EXPECT_FALSE(nlohmann::json::parse(testing::ReadFile(cache / "cache.json")).contains("enginePending"));
  expectRunAsPlanned({"stop"});
  expectRunAsPlanned({"start", "--settle", "1"});
  expectRunAsPlanned({"proxy", "--rm", "--settle", "1"});
  // After the update to a new tag: the images the plan lists are the ones that go.
  expectRunAsPlanned({"uninstall", "--prune"});
}

// An install from a bundle made with other values than the defaults, killed after the
// enrolment, then resumed: its plan and its run check the bundle against the recorded values
// (the bundle's cbot tag, which the defaults do not have), and the run does what the plan says.
TEST_F(PlanAgainstRunTest, AnInstallResumedFromABundleDoesWhatItsPlanSays) {
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next"));
  const auto bundle = dir / "bundle";
  auto made = createBundle({bundle.string(), "--browsers", "--set", "cbot.image.tag=e2e-next"});
  ASSERT_EQ(made.Status, 0) << made.Output;
  auto killed = run({"install", "--token", kOneTimeToken, "--activate", "--bundle", bundle.string(), "--set",
                     "cbot.image.tag=e2e-next"},
                    runEnv({{"VEK_DEBUG_KILL_AFTER", "enrolled"}}));
  ASSERT_EQ(killed.Status, 128 + SIGKILL) << killed.Output;
  expectRunAsPlanned({"install", "--activate", "--bundle", bundle.string()});
  EXPECT_EQ(docker({"inspect", "--format", "{{.Config.Image}}", containerOf("cbot")}),
            kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next\n");
  EXPECT_EQ(routes.Redemptions(kOneTimeToken), 1);
}

// uninstall --prune where only the proxy's environment file (the one with the password) is left
// and another container holds the checkpoint's network: the plan and the run remove the file and
// reload systemd, and keep the network, which the run names as left.
TEST_F(PlanAgainstRunTest, UninstallDoesWhatItsPlanSaysOfTheProxyFilesAndTheNetwork) {
  auto ran = install({"--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  const std::string calledBefore = testing::ReadFile(dir / "systemctl.log");
  std::filesystem::create_directories("/etc/systemd/system/docker.service.d");
  testing::WriteFile("/etc/systemd/system/docker.service.d/http-proxy.env",
                     "HTTP_PROXY=\"http://proxyuser:" + std::string(kProxyPassword) + "@127.0.0.1:3128\"\n");
  docker({"run", "-d", "--name", "vek-e2e-holder", "--network", "vek-checkpoint", kServiceRegistry + "/redis:6"});
  expectRunAsPlanned({"uninstall", "--prune"}, {}, 1);
  docker({"rm", "-f", "vek-e2e-holder"});
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/docker.service.d/http-proxy.env"));
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), calledBefore + "daemon-reload\n");
  auto planned = run({"uninstall", "--prune", "--dry-run"});
  EXPECT_NE(planned.Output.find("network  remove             vek-checkpoint"), std::string::npos) << planned.Output;
}

// Each refusal the install's plan can see: the plan shows it and ends with status 1, and the run
// refuses with daemon.json, the proxy files, systemd, the cache, the engine's networks, images
// and containers as they were, and no token offered.
TEST_F(DryRunTest, WhatThePlanRefusesLeavesTheHostUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> arrange, tidy;
    std::string said;       // in the run's output
    std::string planned;    // the plan's refusal; empty: the plan cannot be made
    bool registry = false;  // the images come from the test registry, which lacks them
  } cases[] = {
      {"a subnet that is not valid",
       {"--subnet", "10.9.0.0/33"},
       [] {},
       [] {},
       "Subnet: 10.9.0.0/33 is not an address range such as 10.20.0.0/16",
       "network +refuse +vek-checkpoint: subnet 10.9.0.0/33 is not valid"},
      {"a network in use with another subnet",
       {"--subnet", "10.242.0.0/24"},
       [this] {
         docker({"network", "create", "--subnet", "10.241.0.0/24", "vek-checkpoint"});
         docker(
             {"run", "-d", "--name", "vek-e2e-holder", "--network", "vek-checkpoint", kServiceRegistry + "/redis:6"});
       },
       [this] {
         docker({"rm", "-f", "vek-e2e-holder"});
         docker({"network", "rm", "vek-checkpoint"});
       },
       "has the subnet 10.241.0.0/24 and 1 container(s) use it, but --subnet asks for 10.242.0.0/24",
       "network +refuse +vek-checkpoint: the network vek-checkpoint on this engine has the subnet 10.241.0.0/24"},
      {"a daemon.json that is no JSON object",
       {},
       [] { testing::WriteFile("/etc/docker/daemon.json", "[\"log-driver\", \"syslog\"]"); },
       [] { testing::WriteFile("/etc/docker/daemon.json", R"({"log-driver": "syslog"})"); },
       "/etc/docker/daemon.json: it is not a JSON object; left unchanged. Nothing on this host was changed",
       "files +refuse +/etc/docker/daemon.json: it is not a JSON object"},
      {"values compose refuses", {"--set", "cbot.replicas=abc"}, [] {}, [] {}, "The values cannot be deployed: ", ""},
      {"images the registry lacks",
       {},
       [] {},
       [] {},
       "does not have these images for this platform",
       "images +refuse +[^ ]+: not in the registry for this platform",
       true},
      {"a bundle that lacks an image",
       {"--bundle", (dir / "thin-bundle").string()},
       [this] {
         auto made = createBundle({(dir / "thin-bundle").string()});
         ASSERT_EQ(made.Status, 0) << made.Output;
       },
       [] {},
       "does not hold the image",
       ""},
  };
  testing::WriteFile("/etc/docker/daemon.json", R"({"log-driver": "syslog"})");
  for (const auto& c : cases) {
    c.arrange();
    std::vector<std::string> args{"install", "--token", kOneTimeToken, "--activate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto env = c.registry ? registryEnv() : runEnv();
    auto plan = dryRun(args, env, 1);
    if (c.planned.empty()) {
      EXPECT_NE(plan.Output.find("The plan cannot be made"), std::string::npos) << c.name << "\n" << plan.Output;
    } else {
      EXPECT_TRUE(std::regex_search(plan.Output, std::regex(c.planned))) << c.name << "\n" << plan.Output;
      EXPECT_NE(plan.Output.find("The install would be refused"), std::string::npos) << c.name << "\n" << plan.Output;
    }
    auto withoutCache = [this](HostSnapshot s) {
      std::erase_if(s.files, [this](const auto& file) { return file.first.starts_with(cache.string()); });
      return s;
    };
    const HostSnapshot before = withoutCache(snapshot());
    auto ran = run(args, env);
    EXPECT_EQ(ran.Status, 1) << c.name << "\n" << ran.Output;
    EXPECT_NE(ran.Output.find(c.said), std::string::npos) << c.name << "\n" << ran.Output;
    // The preparation of every changing command makes the cache file (empty here); all else is as it was.
    const HostSnapshot after = withoutCache(snapshot());
    EXPECT_EQ(after.files, before.files) << c.name;
    EXPECT_EQ(after.engine, before.engine) << c.name;
    EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "") << c.name;
    EXPECT_EQ(routes.Redemptions(kOneTimeToken), 0) << c.name;
    c.tidy();
  }
}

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
  // The plan sends no token and needs none.
  auto freshJSON = dryRun({"install", "--output", "json"});
  auto planned = changes(freshJSON);
  EXPECT_NE(std::ranges::find(planned, "exchange send enrolment (start-install)"), planned.end()) << freshJSON.Output;
  expectTokenNotSpent();
  // A fresh host, which the plan exists for: no application folder (an empty /opt of its own) and
  // no cache folder. The plan is made, and makes neither.
  auto freshHost = testing::RunProgram(testing::Spawn{
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs none /opt && \"$0\" \"$@\"; rc=$?; [ -e /opt/vek ] && echo '/opt/vek was made'; exit $rc",
       testing::kProgram, "--lang", "en", "install", "--dry-run"},
      runEnv({{"VEK_GENERAL_CACHE_FOLDER", (dir / "no-cache").string()}})});
  EXPECT_EQ(freshHost.Status, 0) << freshHost.Output;
  EXPECT_NE(freshHost.Output.find("Plan of install (--dry-run: nothing was changed)"), std::string::npos)
      << freshHost.Output;
  EXPECT_EQ(freshHost.Output.find("/opt/vek was made"), std::string::npos) << freshHost.Output;
  EXPECT_FALSE(std::filesystem::exists(dir / "no-cache"));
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
  EXPECT_TRUE(requestsTo("/v3/stations/uninstall").empty());
}

}  // namespace
}  // namespace vek::e2e
