// The offline bundle: made where the registry answers, installed and updated from where no
// registry can be reached, and refused whole, with nothing loaded and nothing enrolled, when it
// differs from its manifest in anything.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/checkpoint_fixture.hpp"
#include "support/checkpoint_images.hpp"
#include "support/engine_sandbox.hpp"
#include "support/extra_engine.hpp"
#include "support/process.hpp"
#include "vek/base/fd.hpp"
#include "vek/base/process.hpp"
#include "vek/base/sha256.hpp"
#include "vek/base/text.hpp"
#include "vek/runtime/image_archive.hpp"

namespace vek::e2e {
namespace {

struct OfflineBundleTest : CheckpointTest {
  std::filesystem::path bundle;

  void SetUp() override {
    CheckpointTest::SetUp();
    if (HasFatalFailure()) return;
    bundle = dir / "bundle";
  }
  void TearDown() override {
    CheckpointTest::TearDown();
    // The images a case removed come back for the next one.
    std::vector<std::string> images;
    for (const auto& image : testing::CheckpointImages()) images.push_back(kServiceRegistry + "/" + image);
    testing::EngineSandbox::Get().MakeLocal(images);
  }

  // The operator's host cannot resolve the registry's name: any attempt to reach it fails.
  std::string hostsWithRegistry;
  void forgetTheRegistry() {
    if (hostsWithRegistry.empty()) hostsWithRegistry = testing::ReadFile(dir / "hosts");
    std::string hostsText = "127.0.0.1 localhost\n";
    for (const auto& name : kServiceHosts)
      if (name != kServiceRegistry) hostsText += "127.0.0.1 " + name + "\n";
    testing::WriteFile(dir / "hosts", hostsText);
  }
  // What the service's stand-in heard since its `from`th request ("METHOD target" each).
  std::vector<std::string> heardSince(std::size_t from) {
    auto all = targets();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // Of those, what only a registry would be asked (the stand-in answers for both).
  std::vector<std::string> registryRequestsSince(std::size_t from) {
    std::vector<std::string> out;
    for (const auto& target : heardSince(from))
      if (target == "HEAD /" || target.find(" /v2/") != std::string::npos) out.push_back(target);
    return out;
  }
  static bool onEngine(const std::string& reference) {
    return docker({"image", "inspect", "--format", "{{.Id}}", reference}).starts_with("sha256:");
  }
  static std::string mode(const std::filesystem::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return fmt::format("{:o}", st.st_mode & 0777);
  }
};

// A bundle create killed outright leaves nothing at the folder it was given; the next one into
// that folder goes on with what the killed one left and makes the bundle. Into an empty mount
// point (a USB stick's root) the same, with the partial folder inside it: written beside it, on
// the parent's file system, the bundle could never be renamed onto it. The blobs a killed run
// fetched whole are not fetched again.
TEST_F(OfflineBundleTest, AKilledBundleCreateIsGoneOnWithInTheSameFolder) {
  const auto stick = dir / "usb";
  std::filesystem::create_directories(stick);
  ASSERT_EQ(::mount("none", stick.c_str(), "tmpfs", 0, "size=512m"), 0) << std::strerror(errno);
  struct Case {
    std::filesystem::path target, partial;
  } cases[] = {{bundle, dir / ".bundle.partial"}, {stick, stick / ".usb.partial"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    {
      auto connected = connectedHost();
      // The registry stops answering: the run is killed while it waits.
      serviceRegistry->Signal(SIGSTOP);
      testing::Child child(
          testing::Spawn{testing::kProgram, {"--lang", "en", "bundle", "create", c.target.string()}, runEnv()});
      for (int i = 0; i < 200 && !std::filesystem::exists(c.partial); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      child.Signal(SIGKILL);
      EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
      serviceRegistry->Signal(SIGCONT);
    }
    EXPECT_FALSE(std::filesystem::exists(c.target / "manifest.json"));
    EXPECT_TRUE(std::filesystem::exists(c.partial));
    auto again = createBundle({c.target.string()});
    ASSERT_EQ(again.Status, 0) << again.Output;
    EXPECT_TRUE(std::filesystem::exists(c.target / "manifest.json"));
    EXPECT_FALSE(std::filesystem::exists(c.partial));
    EXPECT_EQ(mode(c.target), "700");
    EXPECT_EQ(run({"bundle", "verify", c.target.string()}).Status, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".usb.partial"));
  ::umount2(stick.c_str(), MNT_DETACH);

  // What a run killed after its blobs had arrived leaves: the next asks the registry for none of
  // them again.
  const auto resumed = dir / "resumed";
  const auto partial = dir / ".resumed.partial";
  std::filesystem::create_directories(partial);
  std::filesystem::permissions(partial, std::filesystem::perms::owner_all);
  std::filesystem::copy(bundle / "blobs", partial / "blobs", std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(bundle / "oci-layout", partial / "oci-layout");
  // The blobs the program fetched (skopeo, filling the registry, asks for others its own way).
  auto blobRequests = [&] {
    std::stringstream lines(testing::ReadFile(dir / "service-registry" / "registry.log"));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("msg=\"response completed\"") != std::string::npos &&
          line.find("http.request.method=GET") != std::string::npos &&
          line.find("/blobs/sha256:") != std::string::npos && line.find("containers/") == std::string::npos)
        ++count;
    return count;
  };
  const auto before = blobRequests();
  auto gone = createBundle({resumed.string()});
  ASSERT_EQ(gone.Status, 0) << gone.Output;
  EXPECT_EQ(blobRequests(), before);
  EXPECT_NE(log().find("Going on with " + partial.string()), std::string::npos);
  EXPECT_EQ(testing::ReadFile(resumed / "manifest.json"), testing::ReadFile(bundle / "manifest.json"));
}

TEST_F(OfflineBundleTest, InstallsAndUpdatesFromABundleWithNoRegistryInReach) {
  const std::string valuesToken = "bundle-values-token-8e1";
  auto made = createBundle({bundle.string(), "--set", "cbot.configuration.apiToken=" + valuesToken});
  ASSERT_EQ(made.Status, 0) << made.Output;
  EXPECT_NE(made.Output.find(" Fetching images... 100% ["), std::string::npos) << made.Output;
  // It changes nothing of a checkpoint: no cache is made on the host it runs on.
  EXPECT_FALSE(std::filesystem::exists(cache / "cache.json"));
  EXPECT_EQ(mode(bundle), "700");
  auto manifest = nlohmann::json::parse(testing::ReadFile(bundle / "manifest.json"));
  EXPECT_EQ(manifest["checkpoint"], "24.4.2");
  ASSERT_EQ(manifest["images"].size(), testing::CheckpointImages().size()) << manifest.dump(2);
  std::uint64_t imagesSize = 0;
  for (const auto& image : manifest["images"]) {
    // The configuration the registry holds is the engine's own: its digest is the image's ID.
    EXPECT_EQ(docker({"image", "inspect", "--format", "{{.Id}}", image["reference"].get<std::string>()}),
              image["id"].get<std::string>() + "\n");
    imagesSize += image["size"].get<std::uint64_t>();
  }
  // An image layout that umoci reads, each blob in it once however many images share it (the
  // test images are all made from a few root file systems).
  std::size_t stored = 0;
  std::uint64_t storedBytes = 0;
  for (const auto& blob : std::filesystem::directory_iterator(bundle / "blobs" / "sha256")) {
    ++stored, storedBytes += blob.file_size();
    EXPECT_EQ(mode(blob.path()), "600") << blob.path();
  }
  EXPECT_EQ(stored, manifest["blobs"]["count"].get<std::size_t>());
  EXPECT_EQ(storedBytes, manifest["blobs"]["size"].get<std::uint64_t>());
  EXPECT_LT(storedBytes, imagesSize);
  auto umoci = testing::RunProgram(testing::Spawn{"/usr/bin/umoci", {"ls", "--layout", bundle.string()}, {}});
  EXPECT_EQ(umoci.Status, 0) << umoci.Output;
  for (const auto& image : manifest["images"])
    EXPECT_NE(umoci.Output.find(image["reference"].get<std::string>()), std::string::npos) << umoci.Output;
  EXPECT_NE(made.Output.find("images of " + base::ByteSize(imagesSize) + " together, in " + std::to_string(stored) +
                             " blobs of " + base::ByteSize(storedBytes)),
            std::string::npos)
      << made.Output;
  EXPECT_EQ(mode(bundle / "manifest.json"), "600");
  EXPECT_EQ(manifest["values"]["cbot"]["configuration"]["apiToken"], "***");
  for (const auto& entry : std::filesystem::directory_iterator(bundle))
    for (const std::string& secret : {valuesToken, kRegistryPassword})
      EXPECT_EQ(testing::ReadFile(entry.path()).find(secret), std::string::npos) << secret << " in " << entry.path();

  // The host to install on has none of the images and cannot reach the registry.
  for (const auto& image : manifest["images"]) docker({"rmi", "-f", image["reference"].get<std::string>()});
  forgetTheRegistry();
  const std::size_t sent = targets().size();  // making the bundle asked the registry for its login
  // The plan checks the bundle as the install will, and asks no registry either.
  // A bundle without the browsers' images installs a station without webdriver agents.
  auto planned =
      install({"--token", kOneTimeToken, "--bundle", bundle.string(), "--set", "webdriver.replicas=0", "--dry-run"});
  ASSERT_EQ(planned.Status, 0) << planned.Output;
  const std::string count = std::to_string(manifest["images"].size());
  EXPECT_TRUE(std::regex_search(planned.Output,
                                std::regex("images +load +" + bundle.string() + ": " + count + " of its " + count)))
      << planned.Output;
  EXPECT_EQ(planned.Output.find("pull"), std::string::npos) << planned.Output;
  auto ran =
      install({"--token", kOneTimeToken, "--activate", "--bundle", bundle.string(), "--set", "webdriver.replicas=0"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find(" images ("), std::string::npos) << ran.Output;
  EXPECT_EQ(ran.Output.find("Downloading"), std::string::npos) << ran.Output;
  EXPECT_NE(ran.Output.find("The bundle is not signed"), std::string::npos) << ran.Output;
  EXPECT_EQ(registryRequestsSince(sent), std::vector<std::string>{});
  EXPECT_EQ(heardSince(sent), (std::vector<std::string>{"HEAD /v3", "POST /", "GET /v3", "GET /v3/stations/latest",
                                                        "POST /v3/stations/start-install?token=" + kOneTimeToken,
                                                        "POST /v3/stations/end-install?token=" + kStationToken}));
  for (const auto& image : manifest["images"])
    EXPECT_EQ(docker({"image", "inspect", "--format", "{{.Id}}", image["reference"].get<std::string>()}),
              image["id"].get<std::string>() + "\n");
  EXPECT_EQ(lastReport()["success"], true);

  // An update to a newer image of one service, from a bundle made with it: only that service's
  // container is made again.
  const std::string next = kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next";
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(next));
  const auto newer = dir / "newer";
  testing::WriteFile(dir / "hosts", hostsWithRegistry);
  auto again = createBundle({newer.string(), "--set", "cbot.image.tag=e2e-next"});
  ASSERT_EQ(again.Status, 0) << again.Output;
  docker({"rmi", "-f", next});
  std::map<std::string, std::string> before;
  for (const char* name : {"redis", "api", "fpm", "nginx", "cbot"}) before[name] = containerOf(name);
  forgetTheRegistry();
  const std::size_t remade = targets().size();
  auto plannedUpdate = run({"update", "--bundle", newer.string(), "--set", "cbot.image.tag=e2e-next", "--dry-run"});
  ASSERT_EQ(plannedUpdate.Status, 0) << plannedUpdate.Output;
  EXPECT_TRUE(std::regex_search(plannedUpdate.Output, std::regex("images +load +" + newer.string())))
      << plannedUpdate.Output;
  EXPECT_NE(plannedUpdate.Output.find("recreate           cbot"), std::string::npos) << plannedUpdate.Output;
  EXPECT_EQ(plannedUpdate.Output.find("pull"), std::string::npos) << plannedUpdate.Output;
  auto updated = run({"update", "--bundle", newer.string(), "--set", "cbot.image.tag=e2e-next"});
  ASSERT_EQ(updated.Status, 0) << updated.Output;
  EXPECT_EQ(updated.Output.find("Downloading"), std::string::npos) << updated.Output;
  for (const auto& [name, id] : before)
    if (name == "cbot")
      EXPECT_NE(containerOf(name), id);
    else
      EXPECT_EQ(containerOf(name), id) << name;
  EXPECT_EQ(docker({"inspect", "--format", "{{.Config.Image}}", containerOf("cbot")}), next + "\n");
  EXPECT_EQ(heardSince(remade), std::vector<std::string>{});
  // The same update again: the images are there as the bundle lists them, and nothing changes.
  auto same = run({"update", "--bundle", newer.string(), "--set", "cbot.image.tag=e2e-next", "--dry-run"});
  ASSERT_EQ(same.Status, 0) << same.Output;
  EXPECT_TRUE(std::regex_search(same.Output, std::regex("images +keep +" + newer.string()))) << same.Output;
  for (const char* change : {" load ", "recreate", " create ", " write "})
    EXPECT_EQ(same.Output.find(change), std::string::npos) << change << "\n" << same.Output;
}

// An update bundle holds only what its base lacks (here the new image's configuration and
// manifest: the test images share their layers): it updates a station that has the base's
// images, loading no layer, and a host whose engine lacks a layer it leaves out refuses it
// before anything changes, naming the layer, with the token unspent.
TEST_F(OfflineBundleTest, AnUpdateBundleHoldsOnlyWhatItsBaseLacks) {
  const auto whole = dir / "whole";
  auto made = createBundle({whole.string(), "--set", "webdriver.replicas=0"});
  ASSERT_EQ(made.Status, 0) << made.Output;
  // A new build of cbot on the same layers (a label of its own): a new configuration, no new layer.
  const std::string next = kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next";
  ASSERT_EQ(base::RunProcess({"sh", "-c",
                              "printf 'FROM " + kServiceRegistry +
                                  "/debian12/vek-pop-cbot:24.4.2-prod\\nLABEL vek.test.build=next\\n' | "
                                  "DOCKER_BUILDKIT=0 docker build -q -t " +
                                  next + " -"})
                .ExitCode,
            0);
  auto update = createBundle({bundle.string(), "--since", whole.string(), "--set", "webdriver.replicas=0", "--set",
                              "cbot.image.tag=e2e-next"});
  ASSERT_EQ(update.Status, 0) << update.Output;
  EXPECT_NE(update.Output.find("An update bundle: it builds on the bundle of checkpoint 24.4.2"), std::string::npos)
      << update.Output;
  auto manifest = nlohmann::json::parse(testing::ReadFile(bundle / "manifest.json"));
  auto base = nlohmann::json::parse(testing::ReadFile(whole / "manifest.json"));
  ASSERT_TRUE(manifest.contains("base")) << manifest.dump(2);
  EXPECT_EQ(manifest["base"]["manifest"], "sha256:" + base::Sha256Hex(testing::ReadFile(whole / "manifest.json")));
  // Every layer is the base's: the layout holds each image's manifest and configuration only.
  std::uint64_t small = 0;
  for (const auto& image : manifest["images"])
    small += image["manifest"]["size"].get<std::uint64_t>() + image["configSize"].get<std::uint64_t>();
  EXPECT_EQ(manifest["blobs"]["size"], small);
  for (const auto& layer : manifest["base"]["layers"])
    EXPECT_FALSE(std::filesystem::exists(bundle / "blobs" / "sha256" / layer["digest"].get<std::string>().substr(7)));
  auto verified = run({"bundle", "verify", bundle.string(), "--output", "json"});
  EXPECT_EQ(verified.Status, 0) << verified.Output;

  // A station with the base's images takes it.
  ASSERT_EQ(
      install({"--token", kOneTimeToken, "--activate", "--bundle", whole.string(), "--set", "webdriver.replicas=0"})
          .Status,
      0);
  docker({"rmi", "-f", next});
  forgetTheRegistry();
  auto updated =
      run({"update", "--bundle", bundle.string(), "--set", "webdriver.replicas=0", "--set", "cbot.image.tag=e2e-next"});
  ASSERT_EQ(updated.Status, 0) << updated.Output;
  EXPECT_EQ(docker({"inspect", "--format", "{{.Config.Image}}", containerOf("cbot")}), next + "\n");
  EXPECT_NE(log().find("Loading 1 of the bundle's"), std::string::npos);

  // An engine with none of its layers.
  testing::ExtraEngine bare(dir / "bare-engine", {});
  ASSERT_TRUE(bare.Ok()) << bare.Why();
  auto refused =
      run({"install", "--token", "another-token", "--activate", "--bundle", bundle.string(), "--set",
           "webdriver.replicas=0", "--set", "cbot.image.tag=e2e-next"},
          runEnv({{"DOCKER_HOST", bare.Host()}, {"VEK_GENERAL_CACHE_FOLDER", (dir / "bare-cache").string()}}));
  EXPECT_EQ(refused.Status, 1) << refused.Output;
  EXPECT_NE(refused.Output.find("is an update bundle: it builds on the bundle of checkpoint 24.4.2"), std::string::npos)
      << refused.Output;
  EXPECT_NE(refused.Output.find("leaves out the layer sha256:"), std::string::npos) << refused.Output;
  EXPECT_EQ(routes.Redemptions("another-token"), 0);
  EXPECT_EQ(testing::RunProgram(testing::Spawn{"/usr/bin/docker", {"-H", bare.Host(), "images", "-q"}, {}}).Output, "");
}

// A bundle that brings an image rebuilt under a tag the checkpoint runs: the plan says the
// service is made anew for it, and the image the tag named before is kept on record, so that a
// failed update, a rollback after a good one and a rollback after one killed half-way all come
// back to the container of the old image under the same tag.
TEST_F(OfflineBundleTest, AnImageRebuiltUnderItsTagCanBeGoneBackFrom) {
  const std::string redis = kServiceRegistry + "/redis:6";
  auto installed = install({"--token", kOneTimeToken, "--activate", "--set", "webdriver.replicas=0"});
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  auto imageOf = [](const std::string& reference) {
    return base::TrimSpace(docker({"image", "inspect", "--format", "{{.Id}}", reference}));
  };
  auto runsImage = [](const std::string& container) {
    return base::TrimSpace(docker({"inspect", "--format", "{{.Image}}", container}));
  };
  const std::string old = imageOf(redis);
  // Each bundle holds redis:6 rebuilt (one that runs, one that exits at once); the engine is then
  // left as it was, the rebuilt image gone.
  auto rebuiltBundle = [&](const std::filesystem::path& target, bool runs) {
    ASSERT_TRUE(runs ? testing::EngineSandbox::Get().MakeLocalExitingAfter(redis, 3600, "")
                     : testing::EngineSandbox::Get().MakeLocalExiting(redis));
    const std::string rebuilt = imageOf(redis);
    auto made = createBundle({target.string(), "--set", "webdriver.replicas=0"});
    ASSERT_EQ(made.Status, 0) << made.Output;
    docker({"tag", old, redis});
    docker({"rmi", rebuilt});
  };
  const auto good = dir / "good", broken = dir / "broken";
  rebuiltBundle(good, true);
  rebuiltBundle(broken, false);
  ASSERT_EQ(imageOf(redis), old);
  forgetTheRegistry();
  auto back = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(imageOf(redis), old);
    EXPECT_EQ(runsImage(containerOf("redis")), old);
    auto record = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
    EXPECT_FALSE(record.contains("retagged")) << record.dump();
    EXPECT_FALSE(record.contains("changing")) << record.dump();
    EXPECT_EQ(run({"status"}).Status, 0);
  };

  auto planned = run({"update", "--bundle", broken.string(), "--dry-run"});
  ASSERT_EQ(planned.Status, 0) << planned.Output;
  for (const std::string& line : {"retag              " + redis + ": from " + old.substr(0, 19),
                                  "recreate           redis: its image changes under the same tag: " + redis})
    EXPECT_NE(planned.Output.find(line), std::string::npos) << line << "\n" << planned.Output;
  auto failed = run({"update", "--bundle", broken.string(), "--settle", "1"});
  EXPECT_EQ(failed.Status, 1) << failed.Output;
  EXPECT_NE(failed.Output.find("The update was rolled back"), std::string::npos) << failed.Output;
  back("a failed update");

  // Killed while it waits for the new image's container: rollback points the tag back.
  {
    testing::Child child(testing::Spawn{
        testing::kProgram, {"--lang", "en", "update", "--bundle", good.string(), "--settle", "60"}, runEnv()});
    ASSERT_TRUE(child.WaitForOutput("for every service to run", std::chrono::seconds(180))) << child.Output();
    ASSERT_NE(runsImage(containerOf("redis")), old) << child.Output();
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
  }
  EXPECT_NE(imageOf(redis), old);
  auto undo = run({"rollback", "--dry-run"});
  EXPECT_NE(undo.Output.find("retag              " + redis + ": back to " + old.substr(0, 19)), std::string::npos)
      << undo.Output;
  auto undone = run({"rollback", "--settle", "1"});
  ASSERT_EQ(undone.Status, 0) << undone.Output << log();
  back("a rollback of a killed update");

  // A good update, then a rollback: the history keeps the image the tag named.
  auto updated = run({"update", "--bundle", good.string(), "--settle", "1"});
  ASSERT_EQ(updated.Status, 0) << updated.Output;
  EXPECT_NE(runsImage(containerOf("redis")), old);
  auto rolled = run({"rollback", "--settle", "1"});
  ASSERT_EQ(rolled.Status, 0) << rolled.Output;
  back("a rollback of a good update");

  // The image the tag named before is removed after a good update (a prune): rollback, planned or
  // run, refuses before it changes anything.
  ASSERT_EQ(run({"update", "--bundle", good.string(), "--settle", "1"}).Status, 0);
  const std::string rebuiltContainer = containerOf("redis");
  docker({"rmi", old});
  ASSERT_FALSE(onEngine(old));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rollback", "--dry-run"}, std::vector<std::string>{"rollback", "--settle", "1"}}) {
    auto refused = run(args);
    EXPECT_EQ(refused.Status, 1) << refused.Output;
    EXPECT_NE(refused.Output.find("that " + redis + " named before the last update is no longer on the engine"),
              std::string::npos)
        << refused.Output;
  }
  EXPECT_EQ(containerOf("redis"), rebuiltContainer);
  EXPECT_FALSE(nlohmann::json::parse(testing::ReadFile(cache / "cache.json")).contains("changing"));
}

// An install that enrolled and stopped goes on from a bundle checked against the values it
// deploys, its journal's (here a station without webdriver agents, so no browsers' images), not
// the defaults with this run's values.
TEST_F(OfflineBundleTest, AResumedInstallChecksTheBundleAgainstItsJournalsValues) {
  const std::string redis = kServiceRegistry + "/redis:6";
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocalBroken(redis));
  auto half = install({"--token", kOneTimeToken, "--activate", "--set", "webdriver.replicas=0"});
  ASSERT_EQ(half.Status, 1) << half.Output;
  ASSERT_EQ(routes.Redemptions(kOneTimeToken), 1);
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(redis));
  auto made = createBundle({bundle.string(), "--set", "webdriver.replicas=0"});
  ASSERT_EQ(made.Status, 0) << made.Output;
  forgetTheRegistry();
  auto planned = install({"--bundle", bundle.string(), "--dry-run"});
  EXPECT_EQ(planned.Status, 0) << planned.Output;
  auto resumed = install({"--activate", "--bundle", bundle.string()});
  EXPECT_EQ(resumed.Status, 0) << resumed.Output;
  EXPECT_EQ(resumed.Output.find("browsers"), std::string::npos) << resumed.Output;
  EXPECT_EQ(routes.Redemptions(kOneTimeToken), 1);
  EXPECT_EQ(lastReport()["success"], true);
}

// References of the checkpoint that share one image (a site's registry serving one build under
// two names) make a bundle that verify passes and install takes: the archive holds exactly the
// listed references, one image carrying two of them.
TEST_F(OfflineBundleTest, ReferencesThatShareAnImageMakeABundleInstallTakes) {
  const std::string alias = kServiceRegistry + "/redis:alias";
  docker({"tag", kServiceRegistry + "/redis:6", alias});
  const std::vector<std::string> values = {"--set", "phpChecks.image.name=redis", "--set", "phpChecks.image.tag=alias",
                                           "--set", "webdriver.replicas=0"};
  std::vector<std::string> create = {bundle.string()};
  create.insert(create.end(), values.begin(), values.end());
  auto made = createBundle(create);
  ASSERT_EQ(made.Status, 0) << made.Output;
  auto verified = run({"bundle", "verify", bundle.string()});
  EXPECT_EQ(verified.Status, 0) << verified.Output;
  std::vector<std::string> plan = {"install", "--token", kOneTimeToken, "--bundle", bundle.string(), "--dry-run"};
  plan.insert(plan.end(), values.begin(), values.end());
  auto planned = run(plan);
  EXPECT_EQ(planned.Status, 0) << planned.Output;
  EXPECT_EQ(planned.Output.find("is refused"), std::string::npos) << planned.Output;
  docker({"rmi", alias});
}

// Each way a bundle can differ from its manifest refuses the install before anything is loaded
// or enrolled, naming the file and what differs; so does a bundle someone rewrote whole (an
// archive with more in it than its entry, a manifest that is a FIFO or a sparse giant). One
// whose image turns out other than it says once loaded leaves the engine's tags as they were.
TEST_F(OfflineBundleTest, ABundleThatDiffersFromItsManifestIsRefusedWithNothingLoaded) {
  auto made = createBundle({bundle.string()});
  ASSERT_EQ(made.Status, 0) << made.Output;
  const auto manifest = nlohmann::json::parse(testing::ReadFile(bundle / "manifest.json"));
  const std::string redis = kServiceRegistry + "/redis:6";
  docker({"rmi", "-f", redis});

  auto rewrite = [](const std::filesystem::path& copy, const std::function<void(nlohmann::json&)>& change) {
    auto m = nlohmann::json::parse(testing::ReadFile(copy / "manifest.json"));
    change(m);
    // The whole as its images name it, as a hostile writer of the folder would leave it.
    std::map<std::string, std::uint64_t> blobs;
    for (const auto& image : m["images"]) {
      for (const char* key : {"manifest", "index"})
        if (image.contains(key)) blobs[image[key]["digest"]] = image[key]["size"];
      blobs[image["id"]] = image["configSize"];
      for (const auto& layer : image["layers"]) blobs[layer["digest"]] = layer["size"];
    }
    std::uint64_t bytes = 0;
    for (const auto& [digest, size] : blobs) bytes += size;
    m["blobs"] = {{"count", blobs.size()}, {"size", bytes}};
    testing::WriteFile(copy / "manifest.json", m.dump());
  };
  auto indexOf = [](const std::filesystem::path& copy) {
    return nlohmann::json::parse(testing::ReadFile(copy / "index.json"));
  };
  auto redisOf = [&](nlohmann::json& m) -> nlohmann::json& {
    for (auto& image : m["images"])
      if (image["reference"] == redis) return image;
    return m;
  };
  nlohmann::json listed = manifest;
  const nlohmann::json redisEntry = redisOf(listed);
  auto blob = [](const std::filesystem::path& copy, const std::string& digest) {
    return copy / "blobs" / "sha256" / digest.substr(7);
  };
  const std::string layer = redisEntry["layers"][0]["digest"];
  const std::string layerFile = "blobs/sha256/" + layer.substr(7);
  // redis left out of the bundle's manifest, or of index.json.
  auto dropFromManifest = [&](const std::filesystem::path& copy) {
    rewrite(copy, [&](nlohmann::json& m) {
      nlohmann::json kept = nlohmann::json::array();
      for (auto& image : m["images"])
        if (image["reference"] != redis) kept.push_back(image);
      m["images"] = kept;
    });
  };
  auto dropFromIndex = [&](const std::filesystem::path& copy) {
    auto index = indexOf(copy);
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : index["manifests"])
      if (entry["annotations"]["org.opencontainers.image.ref.name"] != redis) kept.push_back(entry);
    index["manifests"] = kept;
    testing::WriteFile(copy / "index.json", index.dump());
  };
  using Edit = std::function<void(const std::filesystem::path&)>;
  struct Case {
    std::string name;
    Edit spoil;
    std::string said;
    bool webdriver = false;  // the values run webdriver agents (the bundle has no browsers)
  };
  const std::vector<Case> cases = {
      {"an index that names another image too",
       [&](const std::filesystem::path& copy) {
         auto index = indexOf(copy);
         auto extra = index["manifests"][0];
         extra["annotations"]["org.opencontainers.image.ref.name"] = "busybox:latest";
         index["manifests"].push_back(extra);
         testing::WriteFile(copy / "index.json", index.dump());
       },
       "index.json names busybox:latest, which the bundle's manifest does not list"},
      {"a manifest that is a FIFO",
       [&](const std::filesystem::path& copy) {
         std::filesystem::remove(copy / "manifest.json");
         ASSERT_EQ(::mkfifo((copy / "manifest.json").c_str(), 0600), 0);
       },
       "manifest.json: it is no file"},
      {"a sparse manifest of a TiB",
       [&](const std::filesystem::path& copy) { std::filesystem::resize_file(copy / "manifest.json", 1ull << 40); },
       "manifest.json: it has 1099511627776 bytes, more than the 16777216 it may have"},
      {"one byte of a layer changed",
       [&](const std::filesystem::path& copy) {
         std::fstream f(blob(copy, layer), std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(700);
         char c = 0;
         f.get(c);
         f.seekp(700);
         f.put(static_cast<char>(c ^ 1));
       },
       layerFile + " has the SHA-256 "},
      // Consistent from the index down: an image manifest that names another layer, stored
      // under its own digest and named so by index.json and the bundle's manifest.
      {"an image manifest rewritten to name another layer",
       [&](const std::filesystem::path& copy) {
         const std::string was = redisEntry["manifest"]["digest"];
         auto image = nlohmann::json::parse(testing::ReadFile(blob(copy, was)));
         image["layers"][0]["digest"] = redisEntry["id"];
         image["layers"][0]["size"] = redisEntry["configSize"];
         const std::string body = image.dump();
         const std::string now = "sha256:" + base::Sha256Hex(body);
         testing::WriteFile(blob(copy, now), body);
         auto index = indexOf(copy);
         for (auto& entry : index["manifests"])
           if (entry["digest"] == was) entry["digest"] = now, entry["size"] = body.size();
         testing::WriteFile(copy / "index.json", index.dump());
         rewrite(copy, [&](nlohmann::json& m) { redisOf(m)["manifest"] = {{"digest", now}, {"size", body.size()}}; });
       },
       "the manifest of " + redis + ", names other blobs than the bundle's manifest lists"},
      {"a blob missing",
       [&](const std::filesystem::path& copy) { std::filesystem::remove(blob(copy, redisEntry["id"])); },
       "blobs/sha256/" + redisEntry["id"].get<std::string>().substr(7) + ": No such file or directory"},
      {"a manifest that does not parse",
       [&](const std::filesystem::path& copy) { testing::WriteFile(copy / "manifest.json", "{\"format\": 3, "); },
       "manifest.json does not read"},
      {"another image ID",
       [&](const std::filesystem::path& copy) {
         rewrite(copy, [&](nlohmann::json& m) { redisOf(m)["id"] = "sha256:" + std::string(64, 'a'); });
       },
       "the manifest of " + redis + ", names other blobs than the bundle's manifest lists"},
      {"another checkpoint version",
       [&](const std::filesystem::path& copy) { rewrite(copy, [](nlohmann::json& m) { m["checkpoint"] = "24.5.0"; }); },
       "it was made for the checkpoint version 24.5.0, and this installer installs 24.4.2"},
      {"a symbolic link in it",
       [&](const std::filesystem::path& copy) {
         std::filesystem::rename(blob(copy, layer), copy / "elsewhere");
         std::filesystem::create_symlink(copy / "elsewhere", blob(copy, layer));
       },
       layerFile + " is a symbolic link"},
      {"a layer others may write",
       [&](const std::filesystem::path& copy) {
         std::filesystem::permissions(blob(copy, layer), std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::add);
       },
       layerFile + ": others than root may write it"},
      {"an image the index names and the manifest does not",
       [&](const std::filesystem::path& copy) { dropFromManifest(copy); },
       "index.json names " + redis + ", which the bundle's manifest does not list"},
      {"an image the manifest lists and the index does not",
       [&](const std::filesystem::path& copy) { dropFromIndex(copy); },
       "index.json does not name " + redis + ", which the manifest lists"},
      {"an image the values need missing",
       [&](const std::filesystem::path& copy) {
         dropFromIndex(copy);
         dropFromManifest(copy);
       },
       "does not hold the image " + redis + ", which the checkpoint needs"},
      // Whole, but without the browsers' images, for a station that may run webdriver agents
      // (the values run them; only the enrolment would tell whether it has any).
      {"no browsers for webdriver agents", [](const std::filesystem::path&) {},
       "(and --browsers when the station may run webdriver agents; a station without them is installed with --set "
       "webdriver.replicas=0)",
       true},
  };
  for (const auto& c : cases) {
    const auto copy = dir / "copy";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive);
    c.spoil(copy);
    std::vector<std::string> args{"--token", kOneTimeToken, "--activate", "--bundle", copy.string()};
    if (!c.webdriver) args.insert(args.end(), {"--set", "webdriver.replicas=0"});
    auto refused = install(args);
    EXPECT_EQ(routes.Redemptions(kOneTimeToken), 0) << c.name;
    EXPECT_EQ(refused.Status, 1) << c.name << "\n" << refused.Output;
    EXPECT_NE(refused.Output.find(c.said), std::string::npos) << c.name << "\n" << refused.Output;
    EXPECT_FALSE(onEngine(redis)) << c.name;
    expectTokenNotSpent();
    EXPECT_EQ(docker({"ps", "-aq", "--filter", kMember}), "") << c.name;
  }
  // Whole, and larger than the engine's data root can take unpacked: refused before the
  // enrolment too, with nothing loaded there.
  testing::ExtraEngine small(dir / "small-engine", {.DataRootMiB = 64});
  ASSERT_TRUE(small.Ok()) << small.Why();
  auto tooLarge = run(
      {"install", "--token", kOneTimeToken, "--activate", "--bundle", bundle.string(), "--set", "webdriver.replicas=0"},
      runEnv({{"DOCKER_HOST", small.Host()}}));
  EXPECT_EQ(tooLarge.Status, 1) << tooLarge.Output;
  EXPECT_NE(tooLarge.Output.find("The engine's data root " + small.DataRoot().string() + " has "), std::string::npos)
      << tooLarge.Output;
  expectTokenNotSpent();
  EXPECT_EQ(testing::RunProgram(testing::Spawn{"/usr/bin/docker", {"-H", small.Host(), "images", "-q"}, {}}).Output,
            "");
}

}  // namespace
}  // namespace vek::e2e

namespace vek::e2e {
namespace {

// The key ID as minisign writes it in a public key file's comment.
std::string keyIDInComment(const std::filesystem::path& file) {
  const std::string text = testing::ReadFile(file);
  const std::string lead = "minisign public key ";
  const auto from = text.find(lead) + lead.size();
  return text.substr(from, text.find('\n') - from);
}

// A site that trusts keys takes only bundles signed by one of them: signed by the real
// `minisign` in both its forms the bundle is taken; anything else is refused before anything is
// loaded or enrolled, naming why and the key.
TEST_F(OfflineBundleTest, OnlyABundleSignedByATrustedKeyIsTaken) {
  auto made = createBundle({bundle.string()});
  ASSERT_EQ(made.Status, 0) << made.Output;
  const std::string redis = kServiceRegistry + "/redis:6";
  docker({"rmi", "-f", redis});
  auto minisign = [&](std::vector<std::string> args) {
    auto ran = testing::RunProgram(testing::Spawn{"/usr/bin/minisign", std::move(args), {}});
    EXPECT_EQ(ran.Status, 0) << ran.Output;
  };
  for (const char* name : {"site", "other"})
    minisign({"-G", "-W", "-p", (dir / (std::string(name) + ".pub")).string(), "-s",
              (dir / (std::string(name) + ".key")).string()});
  const std::string siteID = keyIDInComment(dir / "site.pub");
  const auto config = dir / "etc-vek";
  std::filesystem::create_directories(config / "trusted-keys");
  std::filesystem::copy_file(dir / "site.pub", config / "trusted-keys" / "site.pub");
  const auto trusting = runEnv({{"VEK_GENERAL_CONFIG_FOLDER", config.string()}});
  auto signedCopy = [&](const std::string& name, std::vector<std::string> how) {
    const auto copy = dir / name;
    std::filesystem::remove_all(copy);
    std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive);
    how.insert(how.end(), {"-m", (copy / "manifest.json").string()});
    minisign(how);
    return copy;
  };

  // Both of minisign's forms are taken, by bundle verify and by the install.
  const auto prehashed = signedCopy("prehashed", {"-S", "-s", (dir / "site.key").string(), "-t", "site build 7"});
  // As JSON, standard output alone (the other lines go to standard error), as its schema says.
  auto verified =
      testing::RunProgram(testing::Spawn{testing::kProgram,
                                         {"--lang", "en", "bundle", "verify", prehashed.string(), "--output", "json"},
                                         trusting,
                                         std::nullopt,
                                         false,
                                         (dir / "verify.err").string()});
  EXPECT_EQ(verified.Status, 0) << verified.Output << testing::ReadFile(dir / "verify.err");
  auto verdict = validated(verified.Output, "bundle-verify-v2.schema.json");
  EXPECT_EQ(verdict["accepted"], true);
  EXPECT_EQ(verdict["signature"]["keyID"], siteID);
  EXPECT_EQ(verdict["signature"]["trustedComment"], "site build 7");
  EXPECT_EQ(verdict["signature"]["trusted"], true);
  const auto legacy = signedCopy("legacy", {"-S", "-l", "-s", (dir / "site.key").string()});
  auto installed = run(
      {"install", "--token", kOneTimeToken, "--activate", "--bundle", legacy.string(), "--set", "webdriver.replicas=0"},
      trusting);
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  EXPECT_NE(installed.Output.find("Its manifest is signed by the trusted key " + siteID), std::string::npos)
      << installed.Output;
  // A bundle the same key signed long ago is no update: refused, unless the operator says so.
  const auto older = signedCopy(
      "older", {"-S", "-s", (dir / "site.key").string(), "-t", "timestamp:1000000000\tfile:manifest.json\thashed"});
  auto downgrade = run({"update", "--bundle", older.string(), "--set", "webdriver.replicas=0"}, trusting);
  EXPECT_EQ(downgrade.Status, 1) << downgrade.Output;
  EXPECT_NE(downgrade.Output.find("it was signed at 2001-09-09 01:46:40 UTC, before the bundle this host last loaded"),
            std::string::npos)
      << downgrade.Output;
  auto meant = run(
      {"update", "--bundle", older.string(), "--set", "webdriver.replicas=0", "--allow-older-bundle", "--settle", "1"},
      trusting);
  EXPECT_EQ(meant.Status, 0) << meant.Output;
  // Back to a host without the checkpoint, for the refusals.
  removeCheckpoint();
  std::filesystem::remove_all(tmp / "cache");
  docker({"rmi", "-f", redis});
  const std::string token = "one-time-token-of-the-refusals";

  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;
    std::string said;
    std::map<std::string, std::string> env;
  };
  auto spoiled = [&](const char* name, const std::function<void(const std::filesystem::path&)>& spoil) {
    return [&, name, spoil] {
      auto copy = signedCopy(name, {"-S", "-s", (dir / "site.key").string()});
      spoil(copy);
      return copy;
    };
  };
  auto edit = [](const std::filesystem::path& file, const std::string& from, const std::string& to) {
    std::string text = testing::ReadFile(file);
    text.replace(text.find(from), from.size(), to);
    testing::WriteFile(file, text);
  };
  const auto otherConfig = dir / "etc-vek-writable";
  std::filesystem::create_directories(otherConfig / "trusted-keys");
  std::filesystem::copy_file(dir / "site.pub", otherConfig / "trusted-keys" / "site.pub");
  std::filesystem::permissions(otherConfig / "trusted-keys" / "site.pub", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  const auto notAKey = dir / "etc-vek-not-a-key";
  std::filesystem::create_directories(notAKey / "trusted-keys");
  testing::WriteFile(notAKey / "trusted-keys" / "site.pub", "untrusted comment: hello\nnot a key\n");
  const Case cases[] = {
      {"manifest changed after signing",
       spoiled("manifest", [&](const auto& copy) { edit(copy / "manifest.json", "\"images\"", " \"images\""); }),
       "does not match it", trusting},
      {"signature file changed",
       spoiled("signature",
               [&](const auto& copy) {
                 auto text = testing::ReadFile(copy / "manifest.json.minisig");
                 auto line = text.find('\n') + 20;
                 text[line] = text[line] == 'A' ? 'B' : 'A';
                 testing::WriteFile(copy / "manifest.json.minisig", text);
               }),
       "manifest.json.minisig", trusting},
      {"trusted comment changed",
       spoiled("comment", [&](const auto& copy) { edit(copy / "manifest.json.minisig", "timestamp:", "timestamp:1"); }),
       "trusted comment", trusting},
      {"signed by another key",
       [&] {
         return signedCopy("other", {"-S", "-s", (dir / "other.key").string()});
       },
       "which is not trusted here", trusting},
      {"no signature while a key is trusted", [&] { return bundle; }, "it is not signed", trusting},
      {"a trusted key others may write", [&] { return prehashed; }, "others than root may write it",
       runEnv({{"VEK_GENERAL_CONFIG_FOLDER", otherConfig.string()}})},
      {"a key file that is no key", [&] { return prehashed; }, "is no minisign public key",
       runEnv({{"VEK_GENERAL_CONFIG_FOLDER", notAKey.string()}})},
  };
  for (const auto& c : cases) {
    const auto folder = c.make();
    auto refused =
        run({"install", "--token", token, "--activate", "--bundle", folder.string(), "--set", "webdriver.replicas=0"},
            c.env);
    EXPECT_EQ(refused.Status, 1) << c.name << "\n" << refused.Output;
    EXPECT_NE(refused.Output.find(c.said), std::string::npos) << c.name << "\n" << refused.Output;
    EXPECT_FALSE(onEngine(redis)) << c.name;
    EXPECT_EQ(routes.Redemptions(token), 0) << c.name;
  }
  // The key that signed is named when it is not trusted.
  auto other = run({"bundle", "verify", (dir / "other").string()}, trusting);
  EXPECT_EQ(other.Status, 1) << other.Output;
  const std::string otherID = keyIDInComment(dir / "other.pub");
  EXPECT_NE(other.Output.find("signed by the key " + otherID), std::string::npos) << other.Output;
  // Without a trusted key an unsigned bundle is taken, with a warning saying how to require signatures.
  auto unchecked = run({"bundle", "verify", bundle.string()});
  EXPECT_EQ(unchecked.Status, 0) << unchecked.Output;
  EXPECT_NE(unchecked.Output.find("The bundle is not signed"), std::string::npos) << unchecked.Output;

  // bundle create --sign-key: a key protected by a password (read from standard input) signs a
  // bundle that minisign itself verifies; a wrong password makes nothing, before any pull.
  const auto key = dir / "protected.key", pub = dir / "protected.pub", made2 = dir / "signed-here";
  auto generated =
      testing::RunProgram(testing::Spawn{"/usr/bin/minisign", {"-G", "-p", pub.string(), "-s", key.string()}, {}},
                          "pass word\npass word\n");
  ASSERT_EQ(generated.Status, 0) << generated.Output;
  auto wrong = createBundle({made2.string(), "--sign-key", key.string()}, {}, "pass wort\n");
  EXPECT_EQ(wrong.Status, 1) << wrong.Output;
  EXPECT_NE(wrong.Output.find("The secret key " + key.string() + " cannot sign: the password does not open it"),
            std::string::npos)
      << wrong.Output;
  EXPECT_FALSE(std::filesystem::exists(made2));
  EXPECT_EQ(wrong.Output.find("Downloading images"), std::string::npos) << wrong.Output;
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(redis));
  auto signedHere = createBundle({made2.string(), "--sign-key", key.string()}, {}, "pass word\n");
  ASSERT_EQ(signedHere.Status, 0) << signedHere.Output;
  EXPECT_NE(signedHere.Output.find("Its manifest is signed by the key " + keyIDInComment(pub)), std::string::npos)
      << signedHere.Output;
  minisign({"-V", "-p", pub.string(), "-m", (made2 / "manifest.json").string()});
  auto takenHere = run({"bundle", "verify", made2.string(), "--trusted-key", pub.string()});
  EXPECT_EQ(takenHere.Status, 0) << takenHere.Output;
  // An unprotected key signs too, with a warning.
  auto open = createBundle({(dir / "signed-open").string(), "--sign-key", (dir / "site.key").string()});
  EXPECT_EQ(open.Status, 0) << open.Output;
  EXPECT_NE(open.Output.find("is not protected by a password"), std::string::npos) << open.Output;
}

}  // namespace
}  // namespace vek::e2e
