// The checkpoint on a swarm: one node, two nodes, and what --engine swarm refuses.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "vek/deploy/application.hpp"
#include "vek/runtime/inventory.hpp"

namespace vek::e2e {
namespace {

using testing::Reply;
using testing::RunProgram;
using testing::Spawn;

struct OutsideSwarmTest : CheckpointTest {};

// The checkpoint on a swarm whose one node is the sandbox's engine, made a manager for the
// case and taken out of the swarm again after it.
struct SwarmTest : CheckpointTest {
  void SetUp() override {
    CheckpointTest::SetUp();
    if (HasFatalFailure()) return;
    docker({"swarm", "leave", "--force"});
    ASSERT_NE(docker({"swarm", "init", "--advertise-addr", advertise()}).find("is now a manager"), std::string::npos);
  }
  void TearDown() override {
    docker({"stack", "rm", "vek"});
    waitUntil([] { return docker({"ps", "-aq", "--filter", "label=com.docker.stack.namespace=vek"}).empty(); }, 60);
    docker({"swarm", "leave", "--force"});
    CheckpointTest::TearDown();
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

// A stack from a site's mirror runs each service on the image pinned by the digest the mirror's
// signed bundle manifest lists.
TEST_F(SwarmTest, AStackFromAMirrorRunsThePinnedImages) {
  auto& sandbox = testing::EngineSandbox::Get();
  const auto bundle = dir / "bundle";
  auto made = createBundle({bundle.string()});
  ASSERT_EQ(made.Status, 0) << made.Output;
  testing::WriteFile(dir / "both.crt", testing::ReadFile(ca->CAFile) + testing::ReadFile(sandbox.CAFile()));
  const auto env = runEnv({{"SSL_CERT_FILE", (dir / "both.crt").string()},
                           {"VEK_MIRROR_USERNAME", sandbox.User()},
                           {"VEK_MIRROR_PASSWORD", sandbox.Password()}});
  const std::string to = sandbox.Registry() + "/swarm-site";
  auto pushed = run({"bundle", "push", bundle.string(), "--to", to}, env);
  ASSERT_EQ(pushed.Status, 0) << pushed.Output;
  auto ran = run({"install", "--engine", "swarm", "--token", kOneTimeToken, "--activate", "--mirror", to, "--set",
                  "webdriver.replicas=0"},
                 env);
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  const auto manifest = nlohmann::json::parse(testing::ReadFile(bundle / "manifest.json"));
  std::string redisDigest;
  for (const auto& image : manifest["images"])
    if (image["reference"] == kServiceRegistry + "/redis:6") redisDigest = image["manifest"]["digest"];
  ASSERT_FALSE(redisDigest.empty());
  EXPECT_TRUE(docker({"service", "inspect", "--format", "{{.Spec.TaskTemplate.ContainerSpec.Image}}", "vek_redis"})
                  .starts_with(to + "/" + kServiceRegistry + "/redis:6@" + redisDigest))
      << docker({"service", "inspect", "--format", "{{.Spec.TaskTemplate.ContainerSpec.Image}}", "vek_redis"});
}

// A stack installed from a bundle asks no registry for its images' digests, at the install or at
// any later deploy of the values it came with.
TEST_F(SwarmTest, AStackFromABundleAsksNoRegistryForItsImagesLater) {
  const auto bundle = dir / "bundle";
  auto made = createBundle({bundle.string()});
  ASSERT_EQ(made.Status, 0) << made.Output;
  auto ran = install({"--engine", "swarm", "--token", kOneTimeToken, "--activate", "--bundle", bundle.string(), "--set",
                      "webdriver.replicas=0"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["imagesFrom"], "bundle");
  // Every docker command of the next deploy, as it was called.
  const std::string real = base::RunProcess({"sh", "-c", "command -v docker"}).Output;
  testing::WriteFile(dir / "bin" / "docker", "#!/bin/sh\necho \"$*\" >> " + (dir / "docker.log").string() + "\nexec " +
                                                 real.substr(0, real.find('\n')) + " \"$@\"\n");
  ::chmod((dir / "bin" / "docker").c_str(), 0755);
  auto started = run({"start", "--settle", "1"});
  std::filesystem::remove(dir / "bin" / "docker");
  ASSERT_EQ(started.Status, 0) << started.Output;
  std::string calls = testing::ReadFile(dir / "docker.log");
  EXPECT_NE(
      calls.find("stack deploy --with-registry-auth --prune --compose-file docker-stack.yaml --resolve-image never"),
      std::string::npos)
      << calls;
}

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
  expectTokenNotSpent();

  // A registry login folder a killed run left behind in the root-only runtime folder goes with
  // the next deploy; a folder of that name in the shared temporary folder is someone else's.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto left = tmp / "vek-installer" / ("vek-docker-config." + std::to_string(gone) + ".abcdef");
  std::filesystem::create_directories(left);
  ::chmod(left.parent_path().c_str(), 0700);
  testing::WriteFile(left / "config.json", R"({"auths":{}})");
  std::filesystem::create_directories(tmp / "vek-docker-config.left1");
  auto ran = install({"--engine", "swarm", "--token", kOneTimeToken, "--activate"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(tmp / "vek-docker-config.left1"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "vek-installer"));  // gone with the last folder in it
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
  // The new task runs; the one it replaced was told to stop and ends within its stop's grace
  // period (swarm stops it after the update is done, which on a busy machine can be after the look).
  auto runningEnvs = [&] {
    std::string envs;
    std::stringstream ids(docker({"ps", "--filter", "label=com.docker.swarm.service.name=vek_cc-agent", "--format",
                                  "{{.ID}}", "--filter", "status=running"}));
    for (std::string id; std::getline(ids, id);) envs += docker({"inspect", "--format", "{{json .Config.Env}}", id});
    return envs;
  };
  EXPECT_NE(runningEnvs().find("VEK_CCAGENT_MAX_WORKERS=7"), std::string::npos) << runningEnvs();
  EXPECT_TRUE(waitUntil([&] { return std::ranges::count(runningEnvs(), '\n') == 1; }, 30)) << runningEnvs();
  EXPECT_NE(runningEnvs().find("VEK_CCAGENT_MAX_WORKERS=7"), std::string::npos) << runningEnvs();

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
  // The task the rollback replaced ends after its successor runs (start first), once its stop's
  // grace period is over: on a busy machine that can take a while.
  EXPECT_TRUE(waitUntil([] { return replicas().find("vek_redis 1/1\n") != std::string::npos; }, 90)) << replicas();
  EXPECT_NE(replicas().find("vek_cbot 2/2\n"), std::string::npos) << replicas();

  // A stack service removed by hand is missing from what the stored values run; start brings it
  // back.
  docker({"service", "rm", "vek_cbot"});
  auto serviceGone = run({"--lang", "en", "status"});
  EXPECT_EQ(serviceGone.Status, 2) << serviceGone.Output;
  EXPECT_NE(serviceGone.Output.find("no service in the stack, though the stored values run one"), std::string::npos)
      << serviceGone.Output;
  ASSERT_EQ(run({"start"}).Status, 0);

  // stop removes the stack's services, start deploys them again and waits for them.
  auto stopped = run({"stop"});
  ASSERT_EQ(stopped.Status, 0) << stopped.Output;
  EXPECT_EQ(replicas(), "");
  auto started = run({"start"});
  ASSERT_EQ(started.Status, 0) << started.Output;
  EXPECT_NE(replicas().find("vek_cbot 2/2\n"), std::string::npos) << replicas();

  // Another engine named now is refused: the checkpoint is the swarm's (status cannot look there).
  auto other = run({"status", "--engine", "docker"});
  EXPECT_EQ(other.Status, 3) << other.Output;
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
TEST_F(OutsideSwarmTest, SwarmRefusesAnUnknownEngineAndAHostOutsideAnySwarm) {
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
  expectTokenNotSpent();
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
  expectTokenNotSpent();

  const std::string manager = testing::ReadFile("/proc/sys/kernel/hostname").substr(0, 64);
  auto ran = install({"--engine", "swarm", "--token", kOneTimeToken, "--set", "fpm.replicas=4"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  std::string host = manager.substr(0, manager.find('\n'));
  // Listed by node name, whatever this host is called.
  EXPECT_EQ(spreadOf("fpm"), host < "vek-worker" ? host + "=2 vek-worker=2" : "vek-worker=2 " + host + "=2");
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
