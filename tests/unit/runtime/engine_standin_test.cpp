// The engine client against a loopback peer that plays the engine over TLS: the TLS settings of
// the standard variables, answers of the wrong shape, and the puller's refusals and stops.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/https_peer.hpp"
#include "support/temp_dir.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/runtime/client.hpp"
#include "vek/runtime/engine_answer.hpp"
#include "vek/runtime/local_images.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/runtime/swarm.hpp"

namespace vek::runtime {
namespace {

using testing::Reply;

struct EngineStandInTest : ::testing::Test {
  static inline std::unique_ptr<testing::TempDir> dir;
  static inline std::unique_ptr<testing::TestCA> ca, otherCA;
  static void SetUpTestSuite() {
    dir = std::make_unique<testing::TempDir>();
    std::filesystem::create_directories(dir->Path() / "ours");
    std::filesystem::create_directories(dir->Path() / "other");
    ca = std::make_unique<testing::TestCA>(dir->Path() / "ours");
    otherCA = std::make_unique<testing::TestCA>(dir->Path() / "other");
    // A client folder whose ca.pem is not the peer's CA; the client certificate is any pair.
    std::filesystem::create_directories(dir->Path() / "client");
    std::filesystem::copy_file(otherCA->CAFile, dir->Path() / "client" / "ca.pem");
    std::filesystem::copy_file(ca->CertFile, dir->Path() / "client" / "cert.pem");
    std::filesystem::copy_file(ca->KeyFile, dir->Path() / "client" / "key.pem");
  }
  static void TearDownTestSuite() {
    ca.reset();
    otherCA.reset();
    dir.reset();
  }
  void SetUp() override { ASSERT_TRUE(ca->Ok && otherCA->Ok) << "openssl could not make the test certificates"; }

  testing::HttpsPeer peer{*ca};
  std::ostringstream printed;

  base::Env env(std::map<std::string, std::string> extra = {}) const {
    extra["DOCKER_HOST"] = "tcp://127.0.0.1:" + std::to_string(peer.Port());
    if (!extra.contains("DOCKER_CERT_PATH")) extra["DOCKER_CERT_PATH"] = (dir->Path() / "client").string();
    return base::Env(extra);
  }
  std::shared_ptr<EngineAPI> api() const { return EngineAPI::FromEnv(env()).value(); }
  std::unique_ptr<Docker> docker() {
    return std::make_unique<Docker>(api(), std::make_shared<DockerConverter>(), printed);
  }
  // Answers every request with `body` (status 200).
  void answer(std::string body) {
    peer.Answer([body](const testing::Received&) { return Reply{200, body}; });
  }
};

TEST_F(EngineStandInTest, CertPathAloneMeansTLSWithoutVerification) {
  answer("{\"ApiVersion\":\"1.41\"}");
  auto unverified = api()->Do("GET", "/version", {}, std::nullopt, {}, std::nullopt, false);
  ASSERT_TRUE(unverified) << unverified.error().Text();
  EXPECT_EQ(unverified->Status, 200);

  // With verification asked for, ca.pem (another CA) does not vouch for the peer.
  auto verifying = EngineAPI::FromEnv(env({{"DOCKER_TLS_VERIFY", "1"}})).value();
  EXPECT_FALSE(verifying->Do("GET", "/version", {}, std::nullopt, {}, std::nullopt, false));

  // Neither variable: plain HTTP, which the TLS peer does not answer.
  auto plain = EngineAPI::FromEnv(env({{"DOCKER_CERT_PATH", ""}})).value();
  auto r = plain->Do("GET", "/version", {}, std::nullopt, {}, std::nullopt, false);
  EXPECT_TRUE(!r || r->Status != 200);
}

// Answers of another shape are errors that name the request and the field, never exceptions
// (and never undefined behaviour, which the sanitizer build would report).
TEST_F(EngineStandInTest, MalformedAnswersAreErrorsThatNameTheRequest) {
  struct Case {
    const char* body;
    std::function<std::optional<std::string>(Docker&)> call;  // the error text, or nothing
    const char* want;
  };
  auto err = [](auto result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().Text();
  };
  auto getAll = [&](Docker& d) { return err(d.GetAll(std::nullopt, true)); };
  auto volumes = [&](Docker& d) { return err(d.GetAllVolumes(std::nullopt)); };
  auto networks = [&](Docker& d) { return err(d.CreateNetwork(std::nullopt, "n", "", true)); };
  auto ip = [&](Docker& d) { return err(d.GetContainerIP(std::nullopt, "c1", "vek-checkpoint")); };
  auto images = [&](Docker& d) { return err(GetImageList(std::nullopt, *d.Client)); };
  const Case cases[] = {
      {"not json", getAll, "engine: unexpected answer to GET /containers/json: the answer is not JSON"},
      {"{}", getAll, "engine: unexpected answer to GET /containers/json: the answer is object, not array"},
      {"[5]", getAll, "engine: unexpected answer to GET /containers/json: Id is not in an object"},
      {"[{\"Names\":[]}]", getAll, "engine: unexpected answer to GET /containers/json: field Id is missing"},
      {"[{\"Id\":7}]", getAll, "engine: unexpected answer to GET /containers/json: field Id is number, not string"},
      {"[]", volumes, "engine: unexpected answer to GET /volumes: the answer is array, not object"},
      {"{\"Volumes\":{}}", volumes, "engine: unexpected answer to GET /volumes: field Volumes is object, not array"},
      {"{\"Volumes\":[{\"Name\":null}]}", volumes, "engine: unexpected answer to GET /volumes: field Name is missing"},
      {"{\"Id\":[]}", networks, "engine: unexpected answer to POST /networks/create: field Id is array, not string"},
      {"{}", ip, "engine: unexpected answer to GET /containers/c1/json: field NetworkSettings is missing"},
      {"{\"NetworkSettings\":{\"Networks\":{\"vek-checkpoint\":{\"IPAddress\":1}}}}", ip,
       "engine: unexpected answer to GET /containers/c1/json: field IPAddress is number, not string"},
      {"[{\"Id\":\"sha256:1\",\"RepoTags\":\"a:1\"}]", images,
       "engine: unexpected answer to GET /images/json: field RepoTags is string, not array"},
      {"[{\"Id\":\"sha256:1\",\"RepoTags\":[1]}]", images,
       "engine: unexpected answer to GET /images/json: RepoTags[] is number, not string"},
  };
  auto d = docker();
  for (const auto& c : cases) {
    answer(c.body);
    std::optional<std::string> got;
    ASSERT_NO_THROW(got = c.call(*d)) << c.body;
    EXPECT_EQ(got.value_or("no error"), c.want) << c.body;
  }

  // Shapes the engine really sends: no volume at all is a null list, an untagged image has none.
  answer("{\"Volumes\":null}");
  EXPECT_EQ(d->GetAllVolumes(std::nullopt).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  answer(
      "[{\"Id\":\"sha256:1\",\"RepoTags\":null},{\"Id\":\"sha256:2\",\"RepoTags\":[]},"
      "{\"Id\":\"sha256:3\",\"RepoTags\":[\"a:1\",\"b:2\"]}]");
  auto local = GetImageList(std::nullopt, *d->Client);
  ASSERT_TRUE(local);
  // An image with two tags is there under both.
  EXPECT_EQ(*local, (std::map<std::string, std::string>{{"a:1", "a:1"}, {"b:2", "b:2"}}));
  EXPECT_EQ(TaggedImages(std::nullopt, *d->Client).value_or(std::map<std::string, std::string>{}),
            (std::map<std::string, std::string>{{"a:1", "sha256:3"}, {"b:2", "sha256:3"}}));
  answer("[{\"Name\":\"vek-checkpoint\"}]");
  EXPECT_FALSE(d->IsNetworkExists(std::nullopt, "vek-checkpoint"));
  EXPECT_NE(printed.str().find("field Id is missing"), std::string::npos) << printed.str();

  // The version check: a version answer of another shape means the engine cannot be used.
  state::Configuration cnf;
  cnf.Docker = std::make_shared<state::Docker>();
  cnf.Docker->TimeoutCheck = "5s";
  cnf.Docker->DockerVersions =
      std::make_shared<state::DockerVersions>(state::DockerVersions{"1.41", "20.10.0", "1.6.0"});
  for (const char* body : {"[]", "{\"Components\":{}}", "{\"Components\":[{\"Name\":\"Engine\",\"Version\":20}]}"}) {
    answer(body);
    auto checked = CheckVersions(*d->Client, cnf);
    ASSERT_FALSE(checked) << body;
    EXPECT_EQ(checked.error().Text(), "dockerIsNotRunning") << body;
  }
}

// Stopping and removing the checkpoint tries every container and tells of a failure; a container
// that is not running or gone already is none.
TEST_F(EngineStandInTest, StopAndRemoveAllReportTheEnginesRefusal) {
  auto engineAnswers = [this](int listing, int stopB, int removeB) {
    peer.Answer([=](const testing::Received& r) {
      if (r.Target.find("/containers/json") != std::string::npos)
        return Reply{listing, listing == 200 ? R"([{"Id":"a"},{"Id":"b"},{"Id":"c"}])" : R"({"message":"boom"})"};
      if (r.Target.find("/containers/a/stop") != std::string::npos) return Reply{304, ""};
      if (r.Target.find("/containers/c/stop") != std::string::npos)
        return Reply{404, R"({"message":"no such container"})"};
      if (r.Target.find("/containers/b/stop") != std::string::npos)
        return Reply{stopB, R"({"message":"cannot stop b"})"};
      if (r.Target.find("/containers/b?") != std::string::npos)
        return Reply{removeB, R"({"message":"cannot remove b"})"};
      return Reply{204, ""};
    });
  };
  auto d = docker();
  engineAnswers(200, 204, 204);
  EXPECT_TRUE(d->StopAll(std::nullopt));

  engineAnswers(200, 500, 409);
  auto stopped = d->StopAll(std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Text().find("cannot stop b"), std::string::npos) << stopped.error().Text();
  auto removed = d->DeleteAll(std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().Text().find("cannot remove b"), std::string::npos) << removed.error().Text();
  int tried = 0;
  for (const auto& r : peer.Requests()) tried += r.Target.find("/containers/c/stop") != std::string::npos;
  EXPECT_EQ(tried, 2);  // the one after the failing one too

  engineAnswers(500, 204, 204);
  EXPECT_FALSE(d->StopAll(std::nullopt));
  EXPECT_FALSE(d->DeleteAll(std::nullopt));
}

TEST_F(EngineStandInTest, AReferenceWithoutATagIsRefusedBeforeAnyPull) {
  answer("[]");
  std::ostringstream bar;
  PullOptions options{RegistryCredentials{}, &bar, false, false};
  for (const char* untagged : {"registry.example/vek/cbot:", "registry.example/vek/cbot", "localhost:5000/vek/cbot"}) {
    auto pulled = PullImagesLocally({"registry.example/vek/fpm:1", untagged}, api(), options);
    ASSERT_FALSE(pulled) << untagged;
    EXPECT_NE(pulled.error().Text().find(untagged), std::string::npos) << pulled.error().Text();
  }
  for (const auto& request : peer.Requests()) EXPECT_EQ(request.Target.find("/images/create"), std::string::npos);
}

// After the first failure no new pull starts, also when the failure arrives inside the stream.
TEST_F(EngineStandInTest, NoPullStartsAfterTheFirstFailure) {
  peer.Answer([](const testing::Received& r) {
    if (r.Target.find("/images/json") != std::string::npos) return Reply{200, "[]"};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Reply{200,
                 "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"manifest "
                 "unknown\"}\n"};
  });
  std::vector<std::string> images;
  for (int i = 0; i < 12; ++i) images.push_back("registry.example/vek/image" + std::to_string(i) + ":1");
  std::ostringstream bar;
  auto pulled = PullImagesLocally(images, api(), PullOptions{RegistryCredentials{}, &bar, false, false});
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Text(), "pullNotFound");             // never tried again
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // what abandoned workers would do
  int creates = 0;
  for (const auto& request : peer.Requests()) creates += request.Target.find("/images/create") != std::string::npos;
  EXPECT_LE(creates, 3) << "pulls started after the failure was known";
}

// An engine that accepts and then says nothing: a call ends at its limit, a pull when nothing
// has come for the stall limit, each naming what timed out.
TEST_F(EngineStandInTest, AnEngineThatGoesSilentEndsCallsAndPullsAtTheirLimits) {
  peer.Answer([](const testing::Received& r) {
    if (r.Target.find("/images/json") != std::string::npos) return Reply{200, "[]"};
    return Reply{.Silent = true};
  });
  auto engine = api();
  engine->SetCallLimit(std::chrono::milliseconds(1500));
  auto started = std::chrono::steady_clock::now();
  auto created = Docker(engine, std::make_shared<DockerConverter>(), printed)
                     .CreateNetwork(std::nullopt, "vek-checkpoint", "", true);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Text().find("did not answer POST /networks/create within 1500 ms"), std::string::npos)
      << created.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  std::ostringstream bar;
  PullOptions options{RegistryCredentials{}, &bar, false, false};
  options.StallLimit = std::chrono::seconds(2);
  options.Attempts = 1;
  auto pulled = PullImagesLocally({"registry.example/vek/image:1"}, api(), options);
  ASSERT_FALSE(pulled);
  auto [key, args] = base::CustomError(pulled.error());
  EXPECT_EQ(key, "pullGaveUp");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_NE(args[2].Text().find("sent nothing for 2 s on POST /images/create"), std::string::npos) << args[2].Text();
}

// A pull that fails in a way that may pass is tried again, up to the limit; one that cannot
// pass is not. The engine here answers each image's first `failures` pulls with `error`.
TEST_F(EngineStandInTest, PullsThatMayPassAreTriedAgainUpToTheLimit) {
  struct Case {
    const char* error;
    int failures;
    bool pulled;
    int creates;      // pull requests of the one image
    const char* key;  // of the error, when it failed
  } cases[] = {
      {"received unexpected HTTP status: 503 Service Unavailable", 2, true, 3, ""},
      {"read tcp 127.0.0.1:41234->127.0.0.1:5000: read: connection reset by peer", 4, true, 5, ""},
      {"toomanyrequests: too many requests, slow down", 1, true, 2, ""},
      {"unexpected EOF", 9, false, 5, "pullGaveUp"},
      {"Head \"https://registry.example/v2/vek/image/manifests/1\": unauthorized: authentication required", 9, false, 1,
       "pullCredentials"},
      {"write /var/lib/docker/tmp/GetImageBlob123: no space left on device", 9, false, 1, "pullDiskFull"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto creates = std::make_shared<std::atomic<int>>(0);
    std::string error = c.error;
    int failures = c.failures;
    peer.Answer([=](const testing::Received& r) {
      if (r.Target.find("/images/json") != std::string::npos) return Reply{200, "[]"};
      if (++*creates <= failures)
        return Reply{200, "{\"status\":\"Pulling fs layer\"}\n{\"errorDetail\":{\"message\":" +
                              nlohmann::json(error).dump() + "},\"error\":" + nlohmann::json(error).dump() + "}\n"};
      return Reply{200, "{\"status\":\"Digest: sha256:0123\"}\n{\"status\":\"Status: Downloaded newer image\"}\n"};
    });
    std::ostringstream bar;
    PullOptions options{RegistryCredentials{}, &bar, false, false};
    options.BackoffBase = std::chrono::milliseconds(10);
    auto pulled = PullImagesLocally({"registry.example/vek/image:1"}, api(), options);
    EXPECT_EQ(pulled.has_value(), c.pulled) << (pulled ? "" : pulled.error().Text());
    if (!pulled) {
      EXPECT_EQ(pulled.error().Text(), c.key);
    }
    EXPECT_EQ(creates->load(), c.creates);
    if (pulled) {
      EXPECT_NE(bar.str().find("(1/1)"), std::string::npos) << bar.str();
    }
  }
}

// A swarm's tasks read as services: a slot's newest task meant to run; one that fails again and
// again told by its last failure (exit code, error, node, the task whose output is read); a slot
// let go on purpose left out; a task the scheduler cannot place told by its error.
TEST_F(EngineStandInTest, SwarmTasksReadAsTheServicesTheWaitJudges) {
  using json = nlohmann::json;
  auto task = [](const char* id, const char* service, int slot, int index, const char* desired, const char* state,
                 const char* node, const char* err = "", int exitCode = 0) {
    return json{{"ID", id},
                {"ServiceID", service},
                {"Slot", slot},
                {"NodeID", node},
                {"Version", {{"Index", index}}},
                {"DesiredState", desired},
                {"Spec", {{"ContainerSpec", {{"Image", "reg.example/cbot:1@sha256:abc"}}}}},
                {"Status",
                 {{"State", state},
                  {"Timestamp", "2026-12-16T10:00:00.5Z"},
                  {"Err", err},
                  {"ContainerStatus", {{"ExitCode", exitCode}}}}}};
  };
  json services =
      json::array({{{"ID", "s1"},
                    {"Spec",
                     {{"Name", "vek_cbot"},
                      {"Mode", {{"Replicated", {{"Replicas", 2}}}}},
                      {"TaskTemplate", {{"RestartPolicy", {{"Condition", "any"}}}}}}}},
                   {{"ID", "s2"}, {"Spec", {{"Name", "vek_redis"}, {"Mode", {{"Replicated", {{"Replicas", 1}}}}}}}}});
  json tasks = json::array({task("t1", "s1", 1, 10, "running", "running", "n1"),
                            task("t2", "s1", 2, 5, "shutdown", "failed", "n2", "task: non-zero exit (3)", 3),
                            task("t3", "s1", 2, 7, "shutdown", "failed", "n2", "task: non-zero exit (4)", 4),
                            task("t4", "s1", 2, 9, "running", "starting", "n1"),
                            task("t5", "s1", 3, 4, "shutdown", "shutdown", "n2"),
                            task("t6", "s2", 1, 3, "running", "pending", "", "no suitable node (1 node not available)"),
                            task("t7", "other", 1, 3, "running", "running", "n1")});
  json nodes = json::array({{{"ID", "n1"}, {"Description", {{"Hostname", "mgr"}}}, {"Spec", {{"Role", "manager"}}}},
                            {{"ID", "n2"}, {"Description", {{"Hostname", "wrk"}}}, {"Spec", {{"Role", "worker"}}}}});
  peer.Answer([&](const testing::Received& r) {
    if (r.Target.find("/services?") != std::string::npos) return Reply{200, services.dump()};
    if (r.Target.find("/tasks") != std::string::npos) return Reply{200, tasks.dump()};
    if (r.Target.find("/nodes") != std::string::npos) return Reply{200, nodes.dump()};
    return Reply{404, R"({"message":"unexpected"})"};
  });
  Swarm swarm(api(), std::make_shared<DockerConverter>(), printed);
  auto described = swarm.DescribeInStates(std::nullopt, {});
  ASSERT_TRUE(described) << described.error().Text();
  ASSERT_EQ(described->size(), 3u);
  const auto& first = (*described)[0];
  EXPECT_EQ(first.Name, "cbot");
  EXPECT_EQ(first.Id, "t1");
  EXPECT_EQ(first.State, "running");
  EXPECT_EQ(first.Node, "mgr");
  EXPECT_EQ(first.Image, "reg.example/cbot:1");
  EXPECT_EQ(first.ImageID, "sha256:abc");
  EXPECT_EQ(first.RestartPolicy, "always");
  EXPECT_EQ(first.RestartCount, 0);
  EXPECT_NE(first.StartedAt, std::chrono::system_clock::time_point{});
  const auto& second = (*described)[1];
  EXPECT_EQ(second.Name, "cbot-2");
  EXPECT_EQ(second.State, "starting");
  EXPECT_EQ(second.Id, "t3");
  EXPECT_EQ(second.RestartCount, 2);
  EXPECT_EQ(second.ExitCode, 4);
  EXPECT_EQ(second.Error, "task: non-zero exit (4)");
  EXPECT_EQ(second.Node, "wrk");
  const auto& third = (*described)[2];
  EXPECT_EQ(third.Name, "redis");
  EXPECT_EQ(third.State, "pending");
  EXPECT_EQ(third.Error, "no suitable node (1 node not available)");
  EXPECT_EQ(third.Node, "");

  auto counted = swarm.Services(std::nullopt);
  ASSERT_TRUE(counted) << counted.error().Text();
  ASSERT_EQ(counted->size(), 2u);
  EXPECT_EQ((*counted)[0].Name, "cbot");
  EXPECT_EQ((*counted)[0].Desired, 2);
  EXPECT_EQ((*counted)[0].Running, 1);
  EXPECT_EQ((*counted)[1].Running, 0);
}

// During an update only the tasks of the new definition count: the ones it replaces are left out (by
// the engine's own filter), and a slot the update has not reached is "new", with what the
// engine says of the halted update.
TEST_F(EngineStandInTest, SwarmTasksOfTheCurrentSpecOnly) {
  using json = nlohmann::json;
  auto task = [](const char* id, int slot, int index, const char* state) {
    return json{{"ID", id},
                {"ServiceID", "s1"},
                {"Slot", slot},
                {"Version", {{"Index", index}}},
                {"NodeID", "n1"},
                {"DesiredState", "running"},
                {"Status", {{"State", state}}}};
  };
  json services = json::array(
      {{{"ID", "s1"},
        {"Spec", {{"Name", "vek_cbot"}, {"Mode", {{"Replicated", {{"Replicas", 2}}}}}}},
        {"UpdateStatus", {{"State", "paused"}, {"Message", "update paused due to failure or early termination"}}}}});
  json old = json::array({task("o1", 1, 3, "running"), task("o2", 2, 4, "running")});
  json current = json::array({task("n1", 1, 9, "starting")});
  peer.Answer([&](const testing::Received& r) {
    if (r.Target.find("/services?") != std::string::npos) return Reply{200, services.dump()};
    if (r.Target.find("/tasks") != std::string::npos) {
      bool upToDate = r.Target.find("_up-to-date") != std::string::npos;
      json all = current;
      if (!upToDate) all.insert(all.end(), old.begin(), old.end());
      return Reply{200, all.dump()};
    }
    if (r.Target.find("/nodes") != std::string::npos) return Reply{200, "[]"};
    return Reply{404, R"({"message":"unexpected"})"};
  });
  Swarm swarm(api(), std::make_shared<DockerConverter>(), printed);
  auto described = swarm.DescribeInStates(std::nullopt, {});
  ASSERT_TRUE(described) << described.error().Text();
  ASSERT_EQ(described->size(), 2u);
  EXPECT_EQ((*described)[0].Name, "cbot");
  EXPECT_EQ((*described)[0].State, "starting");
  EXPECT_EQ((*described)[1].Name, "cbot-2");
  EXPECT_EQ((*described)[1].State, "new");
  EXPECT_EQ((*described)[1].Error, "update paused due to failure or early termination");

  auto unfinished = UnfinishedDeploy(*api(), std::nullopt);
  ASSERT_TRUE(unfinished) << unfinished.error().Text();
  EXPECT_TRUE(unfinished->empty()) << "a halted update is done deploying";
}

// The engine's answers about one replicated stack service ("s1", its update's state when not
// empty) and one of its tasks, as GET /services and GET /tasks give them.
nlohmann::json stackService(const char* name, const char* update, int replicas) {
  nlohmann::json s = {{"ID", "s1"}, {"Spec", {{"Name", name}, {"Mode", {{"Replicated", {{"Replicas", replicas}}}}}}}};
  if (*update) s["UpdateStatus"] = {{"State", update}};
  return nlohmann::json::array({s});
}
nlohmann::json stackTask(int slot, const char* desired, const char* state) {
  return {{"ServiceID", "s1"}, {"Slot", slot}, {"DesiredState", desired}, {"Status", {{"State", state}}}};
}

// What keeps a stack deploy from being done: an update or rollback under way, a slot whose task
// of the current definition has not run yet. A failed try, a halted update and no replicas are done.
TEST(SwarmTasks, UnfinishedDeployNamesWhatIsStillUnderWay) {
  using json = nlohmann::json;
  auto service = [](const char* update, int replicas) { return stackService("vek_fpm", update, replicas); };
  auto task = stackTask;
  struct Case {
    const char* name;
    json services, tasks;
    std::vector<std::string> left;
  };
  const json bothRunning = json::array({task(1, "running", "running"), task(2, "running", "running")});
  const std::vector<Case> cases = {
      {"updating", service("updating", 2), bothRunning, {"fpm: update in progress"}},
      {"rolling back", service("rollback_started", 2), bothRunning, {"fpm: rollback in progress"}},
      {"completed", service("completed", 2), bothRunning, {}},
      {"fresh, one preparing",
       service("", 2),
       json::array({task(1, "running", "running"), task(2, "running", "preparing")}),
       {"fpm: 1 of 2 tasks started"}},
      {"fresh, no tasks yet", service("", 2), json::array(), {"fpm: 0 of 2 tasks started"}},
      {"a failed try, its successor pending",
       service("", 2),
       json::array({task(1, "running", "running"), task(2, "shutdown", "failed"), task(2, "running", "pending")}),
       {}},
      {"a slot beyond the replicas",
       service("", 1),
       json::array({task(3, "running", "running")}),
       {"fpm: 0 of 1 tasks started"}},
      {"paused", service("paused", 2), json::array(), {}},
      {"no replicas", service("", 0), json::array(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadUnfinishedDeploy(c.services, c.tasks), c.left) << c.name;
}

// A slot that runs two tasks of the current definition once no update is under way (swarm's
// start-first updater beside the restart policy's replacement) is named; a task being replaced
// during an update, one that ended and one meant to stop are not.
TEST(SwarmTasks, ExtraTasksAreNamedOnlyWhenASlotRunsTwoOnceTheUpdateIsOver) {
  using json = nlohmann::json;
  auto service = [](const char* update) { return stackService("vek_redis", update, 1); };
  auto task = stackTask;
  struct Case {
    const char* name;
    json services, tasks;
    std::vector<std::string> extra;
  };
  const json twoInSlotOne = json::array({task(1, "running", "running"), task(1, "running", "running")});
  const std::vector<Case> cases = {
      {"the updater's and the restart's, both running",
       service("completed"),
       twoInSlotOne,
       {"redis: 2 tasks run in slot 1"}},
      {"the same while the update runs", service("updating"), twoInSlotOne, {}},
      {"one meant to stop",
       service("completed"),
       json::array({task(1, "running", "running"), task(1, "shutdown", "running")}),
       {}},
      {"one ended",
       service("completed"),
       json::array({task(1, "running", "running"), task(1, "running", "failed")}),
       {}},
      {"one a slot", service(""), json::array({task(1, "running", "running")}), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> named;
    for (const auto& found : ReadExtraTasks(c.services, c.tasks)) {
      EXPECT_EQ(found.Service, "vek_redis") << c.name;
      named.push_back(found.Why);
    }
    EXPECT_EQ(named, c.extra) << c.name;
  }
}

// The engine's times to the nanosecond (a start time cut to its second made a container look up
// to a second longer up than it was), in UTC or with the offset of its own clock, and ones no
// clock of nanoseconds can hold (read as none, not overflowed).
TEST(SwarmTasks, EngineTimesAreReadToTheNanosecond) {
  using namespace std::chrono;
  const auto at = system_clock::from_time_t(1797415200);
  struct Case {
    const char* text;
    system_clock::time_point want;
  } cases[] = {
      {"2026-12-16T10:00:00Z", at},
      {"2026-12-16T10:00:00.5Z", at + milliseconds(500)},
      {"2026-12-16T10:00:00.987654321Z", at + nanoseconds(987654321)},
      {"2026-12-16T10:00:00.9876543219Z", at + nanoseconds(987654321)},
      {"2026-12-16T11:30:00.25+01:30", at + milliseconds(250)},
      {"2026-12-16T05:00:00-05:00", at},
      {"2026-12-16T10:00:00.Z", {}},
      {"2026-12-16T10:00:00+1:00", {}},
      {"2026-12-16T10:00:00 later", {}},
      {"2826-12-16T10:00:00Z", {}},
      {"1969-12-31T23:59:59Z", {}},
      {"soon", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineTime(c.text), c.want) << c.text;
}

// Members of the wrong kind (a list where a table was, a number for a service) read as absent,
// never as a failure of the program.
TEST(SwarmTasks, MembersOfTheWrongKindReadAsAbsent) {
  auto services =
      nlohmann::json::parse(R"([1, "x", {"ID": "s", "Spec": []}, {"ID": "t", "Spec": {"Name": "vek_fpm"}}])");
  auto tasks = nlohmann::json::parse(R"([null, {"ServiceID": "s", "Status": ["State"], "Slot": "1"},
      {"ServiceID": "t", "Slot": 1, "DesiredState": "running", "Status": {"State": "running", "ContainerStatus": []}}])");
  auto read = ReadStackTasks(services, tasks, {});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].Name, "fpm");
  EXPECT_EQ(read[1].State, "running");
  EXPECT_EQ(read[1].ExitCode, 0);
  EXPECT_TRUE(ReadStackTasks(nlohmann::json::object(), tasks, {}).empty());
}

// The last exit code is the newest "die" event's; an event of another shape is an error that
// names the request, never a code.
TEST_F(EngineStandInTest, TheLastExitCodeIsTheNewestDieEvents) {
  const auto since = std::chrono::system_clock::now() - std::chrono::minutes(1);
  struct Case {
    std::string events;
    std::optional<int> code;  // nullopt with `fault` empty: no exit at all
    std::string fault;
  } cases[] = {
      {"", std::nullopt, ""},
      {"{\"Actor\":{\"Attributes\":{\"exitCode\":\"3\"}}}\n{\"Actor\":{\"Attributes\":{\"exitCode\":\"9\"}}}\n", 9, ""},
      {"{\"Actor\":{}}\n", std::nullopt, "GET /events"},
      {"{\"Actor\":{\"Attributes\":{\"exitCode\":\"x\"}}}\n", std::nullopt, "the exit code \"x\" is not a number"},
  };
  for (const auto& c : cases) {
    peer.Answer([&](const testing::Received& r) {
      return r.Target.find("/events?") != std::string::npos ? Reply{200, c.events} : Reply{404, "{}"};
    });
    auto code = docker()->LastExitCode(std::nullopt, "c1", since);
    if (c.fault.empty()) {
      ASSERT_TRUE(code) << c.events << code.error().Text();
      EXPECT_EQ(*code, c.code) << c.events;
    } else {
      ASSERT_FALSE(code) << c.events;
      EXPECT_NE(code.error().Text().find(c.fault), std::string::npos) << code.error().Text();
    }
  }
}

// A network whose last container is gone: the engine is asked again while it still holds the
// endpoint, and one that never lets it go is named with the restart that clears it.
TEST_F(EngineStandInTest, AnUnusedNetworkIsAskedForAgainWhileTheEngineHoldsItsEndpoint) {
  const std::string held = R"({"message":"error while removing network: network n id 1 has active endpoints"})";
  std::atomic<int> asked = 0;
  std::atomic<int> heldFor = 2;
  peer.Answer([&](const testing::Received& r) {
    if (r.Method != "DELETE" || r.Target.find("/networks/n1") == std::string::npos) return Reply{404, "{}"};
    ++asked;
    return asked <= heldFor ? Reply{403, held} : Reply{204, ""};
  });
  auto client = docker();
  ASSERT_TRUE(DeleteUnusedNetwork(*client, "n1"));
  EXPECT_EQ(asked, 3);

  asked = 0;
  heldFor = 1000;
  auto stuck = DeleteUnusedNetwork(*client, "n1");
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().Text().find("a restart of the Docker engine (systemctl restart docker) clears"),
            std::string::npos)
      << stuck.error().Text();
  EXPECT_NE(stuck.error().Text().find("has active endpoints"), std::string::npos) << stuck.error().Text();
  EXPECT_EQ(asked, 21);  // within about ten seconds
}

}  // namespace
}  // namespace vek::runtime
