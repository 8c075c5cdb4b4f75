// The container runtime against the real engine, compose and registry of the sandbox.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/engine_sandbox.hpp"
#include "support/faulty_relay.hpp"
#include "support/temp_dir.hpp"
#include "vek/base/fd.hpp"
#include "vek/deploy/application.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/runtime/client.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/local_images.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::runtime {
namespace {

using json = nlohmann::json;
using testing::EngineSandbox;

// Drives the runtime client against the sandbox's engine and checks what it reports against the
// engine's own HTTP answers, read through api(). SetUp makes a new client for each case, while the
// sandbox is shared, so leftovers of one case would show in the next. The client finds its
// containers and volumes by the part-of label, and TearDown cleans up by that same label and by
// two network names. A container without the label therefore has to be removed by the case that
// made it.
struct EngineTest : ::testing::Test {
  EngineSandbox& sandbox = EngineSandbox::Get();
  // The client is given this stream to write to, so it is declared before the client: members are
  // destroyed in reverse order, and the stream outlives its user.
  std::ostringstream printed;
  std::unique_ptr<IClient> client;

  void SetUp() override {
    ASSERT_TRUE(sandbox.Ok()) << sandbox.Why();
    auto c = GetClient(EngineKind::Docker, base::Env(), printed);
    ASSERT_TRUE(c) << c.error().Text();
    client = std::move(*c);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, and then there may be no client to clean
    // up with.
    if (!client) return;
    // Containers go first, because the engine does not remove a volume or a network that a
    // container still uses. The results are ignored: a case may well have left nothing to delete.
    std::ignore = client->DeleteAll(std::nullopt);
    std::ignore = client->DeleteAllVolumes(std::nullopt);
    for (const char* name : {"vek-checkpoint", "vek-checkpoint-old"})
      if (auto id = client->GetNetworkID(std::nullopt, name); !id.empty()) {
        std::ignore = client->DeleteNetwork(std::nullopt, id);
      }
  }
  EngineAPI& api() { return *client->GetClient(); }

  // Creates a container the client counts as its own and returns its ID. With start false it stays
  // merely created, which gives the cases a container that has never run. Failures are recorded
  // with EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
  std::string runLabelled(const std::string& name, bool start) {
    json body = {{"Image", EngineSandbox::kBaseImage},
                 {"Labels", {{std::string(deploy::kLabelPrefix) + "part-of", "vek-checkpoint"}}}};
    auto r = api().Do("POST", "/containers/create", {{"name", name}}, body.dump());
    EXPECT_TRUE(r && r->Ok()) << (r ? r->Body : r.error().Text());
    std::string id = json::parse(r->Body)["Id"];
    if (start) {
      EXPECT_TRUE(api().Do("POST", "/containers/" + id + "/start")->Ok());
    }
    return id;
  }
};

TEST_F(EngineTest, LabelledContainersAndVolumesAreListedStoppedAndRemoved) {
  auto none = client->GetAll(std::nullopt, true);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // Stopping when there is nothing to stop counts as success.
  EXPECT_TRUE(client->StopAll(std::nullopt));

  std::string running = runLabelled("vek-test-running", true);
  std::string stopped = runLabelled("vek-test-stopped", false);
  // The third container has no label. It must be missing from the list, which holds two of the
  // three, and must survive StopAll and DeleteAll.
  json unlabelled = {{"Image", EngineSandbox::kBaseImage}};
  auto other = api().Do("POST", "/containers/create", {{"name", "vek-test-other"}}, unlabelled.dump());
  ASSERT_TRUE(other && other->Ok());
  auto ids = client->GetAll(std::nullopt, true);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_NE(std::find(ids->begin(), ids->end(), stopped), ids->end());

  // One of the two was never started, so this also covers stopping a container that is not
  // running.
  EXPECT_TRUE(client->StopAll(std::nullopt));
  auto state = json::parse(api().Do("GET", "/containers/" + running + "/json")->Body);
  EXPECT_FALSE(state["State"]["Running"].get<bool>());
  EXPECT_TRUE(client->DeleteAll(std::nullopt));
  EXPECT_TRUE(client->GetAll(std::nullopt, true)->empty());
  // This doubles as a check: the engine answers 404 for a container that is gone, so success means
  // DeleteAll left the unlabelled one alone.
  EXPECT_TRUE(api().Do("DELETE", "/containers/vek-test-other", {{"force", "1"}})->Ok());

  json volume = {{"Name", "vek-test-volume"},
                 {"Labels", {{std::string(deploy::kLabelPrefix) + "part-of", "vek-checkpoint"}}}};
  ASSERT_TRUE(api().Do("POST", "/volumes/create", {}, volume.dump())->Ok());
  EXPECT_EQ(*client->GetAllVolumes(std::nullopt), std::vector<std::string>{"vek-test-volume"});
  EXPECT_TRUE(client->DeleteAllVolumes(std::nullopt));
  EXPECT_TRUE(client->GetAllVolumes(std::nullopt)->empty());
  // Deleting what does not exist is a failure, not a silent success, and for a container the
  // client also prints the name it was asked for.
  EXPECT_FALSE(client->DeleteImage(std::nullopt, "vek-test/never-there:1"));
  EXPECT_FALSE(client->Delete(std::nullopt, "no-such-container"));
  EXPECT_NE(printed.str().find("no-such-container"), std::string::npos);
}

// A container that ended is described by its compose service (and replica) with its exit code, and its last
// lines are read from the logs whether it writes to a terminal or to the two streams.
TEST_F(EngineTest, ContainersThatEndedAreDescribedWithTheirLastLines) {
  // Without a terminal the engine sends logs in frames, each with a header naming its stream; with
  // a terminal it sends the raw bytes. Both passes must give the same plain lines. They also share
  // one container name, so the DeleteAll at the end of a pass is what lets the next one create its
  // container.
  for (bool terminal : {false, true}) {
    json body = {{"Image", EngineSandbox::kBaseImage},
                 {"Entrypoint", {"/bin/sh", "-c", "echo first; echo second >&2; echo third; exit 5"}},
                 {"Tty", terminal},
                 {"Labels",
                  {{std::string(deploy::kLabelPrefix) + "part-of", "vek-checkpoint"},
                   {"com.docker.compose.service", "exporter"},
                   {"com.docker.compose.container-number", terminal ? "2" : "1"}}}};
    auto r = api().Do("POST", "/containers/create", {{"name", "vek-test-ended"}}, body.dump());
    ASSERT_TRUE(r && r->Ok()) << (r ? r->Body : r.error().Text());
    std::string id = json::parse(r->Body)["Id"];
    ASSERT_TRUE(api().Do("POST", "/containers/" + id + "/start")->Ok());
    // The engine answers this call only when the container has ended, so the state and exit code
    // read next are final and no polling is needed.
    ASSERT_TRUE(api().Do("POST", "/containers/" + id + "/wait", {}, std::nullopt, {}, std::nullopt)->Ok());

    auto ended = client->DescribeInStates(std::nullopt, {"exited"});
    ASSERT_TRUE(ended) << ended.error().Text();
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_EQ((*ended)[0].Id, id);
    EXPECT_EQ((*ended)[0].Name, terminal ? "exporter-2" : "exporter");  // a second replica by its number
    EXPECT_EQ((*ended)[0].State, "exited");
    EXPECT_EQ((*ended)[0].ExitCode, 5);
    EXPECT_TRUE(client->DescribeInStates(std::nullopt, {"running"})->empty());

    // Both streams, each line whole; the engine orders lines of the two streams only by the time
    // it copied them, which under load need not be the order they were written in.
    auto all = client->Logs(std::nullopt, id, 10);
    ASSERT_TRUE(all) << all.error().Text();
    std::string text = *all;
    std::erase(text, '\r');  // a terminal ends its lines with CR LF
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third"})) << terminal << text;
    // Only the number of lines is checked, since which of the three comes last is not fixed when
    // two streams are merged.
    auto last = client->Logs(std::nullopt, id, 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::ranges::count(*last, '\n'), 1) << terminal << *last;
    EXPECT_TRUE(client->DeleteAll(std::nullopt));
  }
  // An unknown container gives an error, so a caller can tell it from one that wrote nothing.
  EXPECT_FALSE(client->Logs(std::nullopt, "no-such-container", 5));

  // Started again after it exited, a container runs with its exit code reset; the code it last
  // exited with is in the engine's events. Its first run leaves a mark in its own file system.
  auto since = std::chrono::system_clock::now();
  // On the first start /ran is missing, so the shell creates it and exits with 7. On the second
  // start the file is there, and exec replaces the shell with a sleep that keeps the container
  // running while it is looked at.
  json again = {{"Image", EngineSandbox::kBaseImage},
                {"Entrypoint", {"/bin/sh", "-c", "test -f /ran && exec sleep 60; touch /ran; exit 7"}},
                {"Labels", {{std::string(deploy::kLabelPrefix) + "part-of", "vek-checkpoint"}}}};
  auto r = api().Do("POST", "/containers/create", {{"name", "vek-test-again"}}, again.dump());
  ASSERT_TRUE(r && r->Ok()) << (r ? r->Body : r.error().Text());
  std::string id = json::parse(r->Body)["Id"];
  // Folds two levels into one: a failed query is recorded as a test failure, and an empty result
  // means that no exit was found from the given time on.
  auto code = [&](std::chrono::system_clock::time_point from) {
    auto last = client->LastExitCode(std::nullopt, id, from);
    EXPECT_TRUE(last) << last.error().Text();
    return last.value_or(std::nullopt);
  };
  EXPECT_EQ(code(since), std::nullopt);  // never ran
  ASSERT_TRUE(api().Do("POST", "/containers/" + id + "/start")->Ok());
  ASSERT_TRUE(api().Do("POST", "/containers/" + id + "/wait", {}, std::nullopt, {}, std::nullopt)->Ok());
  ASSERT_TRUE(api().Do("POST", "/containers/" + id + "/start")->Ok());
  auto running = client->DescribeInStates(std::nullopt, {"running"});
  ASSERT_TRUE(running && running->size() == 1u);
  // The state alone would suggest that nothing ever went wrong: it says 0 while the container
  // runs, and the 7 is found only by LastExitCode.
  EXPECT_EQ((*running)[0].ExitCode, 0);
  EXPECT_EQ(code(since), 7);
  // A window that begins an hour from now leaves out the exit with 7, which shows that the start
  // time is honoured.
  EXPECT_EQ(code(std::chrono::system_clock::now() + std::chrono::hours(1)), std::nullopt);
  EXPECT_TRUE(client->DeleteAll(std::nullopt));
}

TEST_F(EngineTest, NetworksByExactNameWithPoolsAndIPv6) {
  // A subnet of its own: one the engine picked could be the one asked for below.
  auto old = client->CreateNetwork(std::nullopt, "vek-checkpoint-old", "10.213.0.0/24", true);
  ASSERT_TRUE(old) << old.error().Text();
  // The engine's name filter would also match "vek-checkpoint-old".
  EXPECT_FALSE(client->IsNetworkExists(std::nullopt, "vek-checkpoint"));
  // A missing network is an empty ID, which is also what TearDown relies on to skip it.
  EXPECT_EQ(client->GetNetworkID(std::nullopt, "vek-checkpoint"), "");

  // With false as the last argument the network gets IPv6 as well: the subnet given here comes
  // first in its configuration and fd00::/80 second.
  auto id = client->CreateNetwork(std::nullopt, "vek-checkpoint", "172.30.0.0/16", false);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(client->IsNetworkExists(std::nullopt, "vek-checkpoint"));
  EXPECT_EQ(client->GetNetworkID(std::nullopt, "vek-checkpoint"), *id);
  auto inspected = json::parse(api().Do("GET", "/networks/" + *id)->Body);
  EXPECT_TRUE(inspected["EnableIPv6"].get<bool>());
  ASSERT_EQ(inspected["IPAM"]["Config"].size(), 2u);
  EXPECT_EQ(inspected["IPAM"]["Config"][0]["Subnet"], "172.30.0.0/16");
  EXPECT_EQ(inspected["IPAM"]["Config"][1]["Subnet"], "fd00::/80");
  // Compose recognises a network as its own by these two labels, so one created through the API
  // has to carry them.
  EXPECT_EQ(inspected["Labels"]["com.docker.compose.project"], "vek");
  EXPECT_EQ(inspected["Labels"]["com.docker.compose.network"], "vek-checkpoint");

  // The resolver of a public checkpoint, created from the values, gets an address there.
  std::string image = sandbox.Registry() + "/pdns-recursor:4.7";
  // The tag is the reference the values below add up to, registry, name and tag, so the base image
  // stands in for the resolver without anything being published.
  ASSERT_TRUE(sandbox.Docker({"tag", EngineSandbox::kBaseImage, image}));
  deploy::Values values = {{"global", {{"registry", sandbox.Registry()}}},
                           {"pdns",
                            {{"image", {{"name", "pdns-recursor"}, {"tag", "4.7"}}},
                             {"service", {{"port", "53"}}},
                             {"restartPolicy", "always"}}}};
  auto pdns = Parse(values).Get("pdns");
  // The network's ID and name are set before Create, since the values do not name the network the
  // container is to join.
  pdns->GetNetwotkOptions() = {*id, "vek-checkpoint"};
  std::string container = client->Create(std::nullopt, *pdns);
  // Create reports failure as an empty ID.
  ASSERT_FALSE(container.empty());
  auto ip = client->GetContainerIP(std::nullopt, container, "vek-checkpoint");
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(ip->rfind("172.30.", 0), 0u) << *ip;
  auto created = json::parse(api().Do("GET", "/containers/" + container + "/json")->Body);
  // The values give the port as plain "53"; the protocol is filled in as tcp.
  EXPECT_TRUE(created["Config"]["ExposedPorts"].contains("53/tcp"));
  EXPECT_EQ(created["HostConfig"]["RestartPolicy"]["Name"], "always");
  // The container has to go before its image and its network, as the engine refuses to delete a
  // network with a container attached.
  sandbox.Docker({"rm", "-f", container});
  sandbox.Docker({"rmi", image});

  EXPECT_TRUE(client->DeleteNetwork(std::nullopt, *id));
  EXPECT_FALSE(client->IsNetworkExists(std::nullopt, "vek-checkpoint"));
}

TEST_F(EngineTest, EngineDownAndBadHosts) {
  std::ostringstream out;
  auto down =
      GetClient(EngineKind::Docker,
                base::Env(std::map<std::string, std::string>{{"DOCKER_HOST", "unix:///nonexistent.sock"}}), out);
  // Making a client does not need a running engine: a well-formed address is enough, and the
  // failure shows at the first call.
  ASSERT_TRUE(down);
  // The answer is a plain bool, so an engine that is down looks like a missing network; the cause
  // can only be read from the printed text.
  EXPECT_FALSE((*down)->IsNetworkExists(std::nullopt, "vek-checkpoint"));
  EXPECT_NE(out.str().find("Cannot connect to the Docker daemon"), std::string::npos);
  // An unknown scheme, no host, a socket path that is not absolute and a port that is not a number
  // are each refused when the client is made.
  for (const char* bad : {"ftp://x", "tcp://", "unix://relative", "tcp://host:port"})
    EXPECT_FALSE(
        GetClient(EngineKind::Docker, base::Env(std::map<std::string, std::string>{{"DOCKER_HOST", bad}}), out))
        << bad;
}

TEST_F(EngineTest, VersionChecksAgainstTheRealEngine) {
  auto cnf = state::NewConfig();
  ASSERT_TRUE(cnf->Load(base::Env()));
  EXPECT_TRUE(CheckVersions(api(), *cnf));

  // The variable pins the API version, so the same real engine can play one that is too old. The
  // two-part 1.40 is reported as 1.40.0, in the same form as the minimum it is compared with.
  auto old = EngineAPI::FromEnv(base::Env(std::map<std::string, std::string>{{"DOCKER_API_VERSION", "1.40"}}));
  auto tooOld = CheckVersions(**old, *cnf);
  ASSERT_FALSE(tooOld);
  EXPECT_EQ(tooOld.error().Text(), "wrongVersionOfDockerAPI");
  EXPECT_EQ(tooOld.error().As<base::InstallerError>()->Args, (std::vector<base::Arg>{"1.40.0", "1.41.0"}));

  // The configuration keeps this impossible minimum for the rest of the case, so the last check
  // must also report an engine that is down rather than a wrong version.
  cnf->Docker->DockerVersions->Containerd = "99.0.0";
  auto containerd = CheckVersions(api(), *cnf);
  ASSERT_FALSE(containerd);
  EXPECT_EQ(containerd.error().Text(), "wrongVersionOfContainerD");

  // The check has to give up by itself: with a limit of 2 seconds, the 3 allowed below leave one
  // second of slack.
  cnf->Docker->TimeoutCheck = "2s";
  auto down =
      EngineAPI::FromEnv(base::Env(std::map<std::string, std::string>{{"DOCKER_HOST", "unix:///nonexistent.sock"}}));
  auto start = std::chrono::steady_clock::now();
  auto notRunning = CheckVersions(**down, *cnf);
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().Text(), "dockerIsNotRunning");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  EXPECT_TRUE(CheckDockerComposeCommand([](const std::vector<std::string>& argv) { return base::RunProcess(argv); }));
}

TEST_F(EngineTest, PullsWhatIsMissingFromTheRegistry) {
  std::vector<std::string> refs;
  for (int i = 1; i <= 5; ++i) {
    refs.push_back(sandbox.Registry() + "/vek/pull-test-" + std::to_string(i) + ":1.0");
    ASSERT_TRUE(sandbox.Publish(refs.back())) << refs.back();
  }
  refs.push_back(refs.front());  // listed twice: pulled twice
  std::ostringstream bar;
  PullOptions options{RegistryCredentials{sandbox.User(), sandbox.Password()}, &bar, false, false};
  auto pulled = PullImagesLocally(refs, client->GetClient(), options);
  ASSERT_TRUE(pulled) << pulled.error().Text();
  EXPECT_NE(bar.str().find("100% ["), std::string::npos);
  // The counter counts list entries and not distinct images: five references and one repeated make
  // six.
  EXPECT_NE(bar.str().find("(6/6)"), std::string::npos) << bar.str();
  auto local = GetImageList(std::nullopt, api());
  ASSERT_TRUE(local);
  for (const auto& r : refs) EXPECT_TRUE(local->contains(r)) << r;

  // Everything is there now: nothing is asked of the registry.
  // The registry writes its access log a little later: count once the log has settled.
  int before = -1;
  // Reads the count until two readings 300 ms apart agree. The start value of -1 can equal no
  // count, so there are at least two readings.
  for (int now = sandbox.ManifestRequests("vek/pull-test-2:1.0"); now != before;
       now = sandbox.ManifestRequests("vek/pull-test-2:1.0")) {
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::ostringstream quiet;
  options.Out = &quiet;
  ASSERT_TRUE(PullImagesLocally(refs, client->GetClient(), options));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sandbox.ManifestRequests("vek/pull-test-2:1.0"), before);
  // The whole output is compared, so a progress bar drawn for nothing would fail here too.
  EXPECT_EQ(quiet.str(), " The images are all on the engine already; nothing to pull\n");
  for (const auto& r : refs) sandbox.Docker({"rmi", r});
}

// A registry that is gone for a few seconds, or whose connections break off, does not fail
// the pulls: each image is tried again after a pause; one that stays gone fails after the last
// attempt with its cause.
TEST_F(EngineTest, PullsOutlastAFlakyRegistry) {
  using namespace std::chrono_literals;
  const std::string& registry = sandbox.Registry();
  // The relay listens on a port of its own and is given the registry's port, the digits after the
  // last colon. Images are published to the registry directly and pulled through the relay, so its
  // faults hit the pulls alone.
  testing::FaultyRelay relay(std::stoi(registry.substr(registry.rfind(':') + 1)));
  const std::string through = "localhost:" + std::to_string(relay.Port());
  // To the engine the relay's address is a different registry, so it has to be trusted separately.
  ASSERT_TRUE(sandbox.TrustRegistryAt(through));
  std::vector<std::string> refs;
  for (int i = 1; i <= 3; ++i) {
    std::string name = "vek/flaky-" + std::to_string(i) + ":1.0";
    ASSERT_TRUE(sandbox.Publish(registry + "/" + name)) << name;
    refs.push_back(through + "/" + name);
  }
  // Images already on the engine are not pulled again, so each round must remove them or the next
  // would never reach the relay.
  auto removeAll = [&] {
    for (const auto& r : refs) sandbox.Docker({"rmi", r});
  };
  auto why = [](const std::expected<void, base::Error>& r) {
    return r ? std::string() : r.error().As<base::InstallerError>()->Name;
  };
  std::ostringstream bar;
  PullOptions options{RegistryCredentials{sandbox.User(), sandbox.Password()}, &bar, false, false};

  relay.RefuseFor(5s);  // gone just as the pulls begin
  auto started = std::chrono::steady_clock::now();
  auto pulled = PullImagesLocally(refs, client->GetClient(), options);
  ASSERT_TRUE(pulled) << why(pulled);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  // Shows that the pulls really met the outage and did not merely start after it.
  EXPECT_GT(relay.Refused(), 0);
  EXPECT_NE(bar.str().find("(3/3)"), std::string::npos) << bar.str();
  removeAll();

  relay.CutNext(3, 200);  // broken off in the middle of an answer
  pulled = PullImagesLocally(refs, client->GetClient(), options);
  ASSERT_TRUE(pulled) << why(pulled);
  // Without this the round could pass with no connection broken at all.
  EXPECT_GE(relay.Cut(), 1);
  auto local = GetImageList(std::nullopt, api());
  ASSERT_TRUE(local);
  for (const auto& r : refs) EXPECT_TRUE(local->contains(r)) << r;
  removeAll();

  // The outage far outlasts both attempts, and the short pause base keeps the wait for the final
  // failure brief.
  relay.RefuseFor(10min);  // gone for good
  options.Attempts = 2;
  options.BackoffBase = 200ms;
  auto failed = PullImagesLocally({refs[0]}, client->GetClient(), options);
  ASSERT_FALSE(failed);
  auto [key, args] = base::CustomError(failed.error());
  // The engine's own words, when they were not read as a passing fault.
  EXPECT_EQ(key, "pullGaveUp") << (args.empty() ? failed.error().Text() : args.back().Text());
  // Stops the case before args[1], the number of attempts made, is read from a list that may be
  // too short.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1].Text(), "2");
}

TEST_F(EngineTest, PullFailuresAreToldApartByTheEnginesReason) {
  std::string ref = sandbox.Registry() + "/vek/pull-fail:1.0";
  ASSERT_TRUE(sandbox.Publish(ref));
  std::ostringstream bar;
  PullOptions wrong{RegistryCredentials{sandbox.User(), "wrong-password"}, &bar, false, false};
  auto refused = PullImagesLocally({ref}, client->GetClient(), wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "pullCredentials");  // and tried once
  // The error text may reach a terminal or a log, so it must not carry the password.
  EXPECT_EQ(refused.error().Text().find("wrong-password"), std::string::npos);

  PullOptions right{RegistryCredentials{sandbox.User(), sandbox.Password()}, &bar, false, false};
  // The repository exists and the credentials are right; only the tag 9.9 was never published.
  // That leaves the missing image as the one possible reason.
  auto missing = PullImagesLocally({sandbox.Registry() + "/vek/pull-fail:9.9"}, client->GetClient(), right);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "pullNotFound");
}

// The health check's failures in a row, as the engine counts them, are read with its status.
TEST_F(EngineTest, AHealthChecksFailuresInARowAreRead) {
  const std::string reference = "vek-test/never-healthy:1";
  ASSERT_TRUE(sandbox.MakeLocalHealthyAfter(reference, -1));
  json body = {{"Image", reference}, {"Labels", {{std::string(deploy::kLabelPrefix) + "part-of", "vek-checkpoint"}}}};
  auto created = api().Do("POST", "/containers/create", {{"name", "vek-test-never-healthy"}}, body.dump());
  ASSERT_TRUE(created && created->Ok()) << (created ? created->Body : created.error().Text());
  const std::string id = json::parse(created->Body)["Id"];
  ASSERT_TRUE(api().Do("POST", "/containers/" + id + "/start")->Ok());
  ContainerState seen;
  // Polls for at most 100 × 200 ms, 20 seconds of pauses, and stops at the second failure in a
  // row. An empty list keeps the last state seen, so front() is never called on it.
  for (int i = 0; i < 100 && seen.FailingStreak < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto running = client->DescribeInStates(std::nullopt, {"running"});
    ASSERT_TRUE(running) << running.error().Text();
    if (!running->empty()) seen = running->front();
  }
  EXPECT_GE(seen.FailingStreak, 2);
  // The engine calls a container unhealthy only once the failures in a row reach the retries.
  // Status and count come from the same reading, so a streak of two must already go with this
  // status.
  EXPECT_EQ(seen.Health, "unhealthy");  // after its two retries
}

}  // namespace
}  // namespace vek::runtime
