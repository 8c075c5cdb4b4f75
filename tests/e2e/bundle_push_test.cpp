// bundle push into a site's own registry (the sandbox's real one: TLS, a password), with skopeo
// reading what the registry then serves.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/checkpoint_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/engine_sandbox.hpp"
#include "support/process.hpp"
#include "vek/actions/mirrored_manifest.hpp"
#include "vek/base/env.hpp"
#include "vek/base/sha256.hpp"
#include "vek/service/http_client.hpp"

namespace vek::e2e {
namespace {

struct BundlePushTest : CheckpointTest {
  testing::EngineSandbox& sandbox = testing::EngineSandbox::Get();
  std::filesystem::path bundle;
  std::map<std::string, std::string> env;

  void SetUp() override {
    CheckpointTest::SetUp();
    if (HasFatalFailure()) return;
    bundle = dir / "bundle";
    auto made = createBundle({bundle.string()});
    ASSERT_EQ(made.Status, 0) << made.Output;
    // The site's registry is the sandbox's; its CA beside the service's.
    testing::WriteFile(dir / "both.crt", testing::ReadFile(ca->CAFile) + testing::ReadFile(sandbox.CAFile()));
    env = runEnv({{"SSL_CERT_FILE", (dir / "both.crt").string()},
                  {"VEK_MIRROR_USERNAME", sandbox.User()},
                  {"VEK_MIRROR_PASSWORD", sandbox.Password()}});
    std::filesystem::create_directories(dir / "certs");
    std::filesystem::copy_file(sandbox.CAFile(), dir / "certs" / "ca.crt");
  }
  nlohmann::json manifest() { return nlohmann::json::parse(testing::ReadFile(bundle / "manifest.json")); }
  // `bundle push` of `folder` into `prefix` of the site's registry, its JSON document.
  std::pair<testing::Ran, nlohmann::json> push(const std::filesystem::path& folder, const std::string& prefix,
                                               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--lang",   "en",  "bundle", "push", folder.string(), "--to", sandbox.Registry() + "/" + prefix,
        "--output", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto ran = testing::RunProgram(
        testing::Spawn{testing::kProgram, args, env, std::nullopt, false, (dir / "push.err").string()});
    auto doc = nlohmann::json::parse(ran.Output, nullptr, false);
    return {ran, doc.is_discarded() ? nlohmann::json() : doc};
  }
  // skopeo's reading of a manifest the site's registry serves ("" when it serves none).
  std::string skopeoRaw(const std::string& reference) {
    auto ran =
        testing::RunProgram(testing::Spawn{"/usr/bin/skopeo",
                                           {"inspect", "--raw", "--cert-dir", (dir / "certs").string(), "--creds",
                                            sandbox.User() + ":" + sandbox.Password(), "docker://" + reference},
                                           {}});
    return ran.Status == 0 ? ran.Output : "";
  }
  std::string blob(const std::string& digest) {
    return testing::ReadFile(bundle / "blobs" / "sha256" / digest.substr(7));
  }
  // The blob uploads the registry has taken (its access log's lines).
  std::size_t uploads() {
    std::stringstream lines(sandbox.RegistryLog());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"PUT /v2/") != std::string::npos && line.find("/blobs/uploads/") != std::string::npos) ++count;
    return count;
  }
};

// An empty mirror gets every blob once and every manifest byte for byte, so that skopeo reads
// from it the bundle's own manifests by digest and by tag; the same push again uploads nothing;
// a mirror half filled by skopeo (a copy between registries keeps the digests) gets only the
// rest; a plan uploads nothing; a bundle with one byte changed is refused before the mirror is
// asked anything.
TEST_F(BundlePushTest, AMirrorGetsExactlyTheBundlesDigestsAndOnlyWhatItLacks) {
  const auto listed = manifest();
  std::set<std::string> blobs;
  for (const auto& image : listed["images"]) {
    blobs.insert(image["id"].get<std::string>());
    for (const auto& layer : image["layers"]) blobs.insert(layer["digest"].get<std::string>());
  }
  auto [first, map] = push(bundle, "site");
  ASSERT_EQ(first.Status, 0) << first.Output << testing::ReadFile(dir / "push.err");
  validated(first.Output, "bundle-push-v1.schema.json");
  EXPECT_EQ(map["uploaded"]["blobs"], blobs.size()) << map.dump(2);
  EXPECT_EQ(map["present"], 0);
  EXPECT_GT(map["uploaded"]["taken"], 0);  // the images share their layers: each uploaded once
  ASSERT_EQ(map["images"].size(), listed["images"].size());
  for (std::size_t i = 0; i < listed["images"].size(); ++i) {
    const auto& image = listed["images"][i];
    const auto& mirrored = map["images"][i];
    const std::string reference = image["reference"];
    SCOPED_TRACE(reference);
    EXPECT_EQ(mirrored["reference"], reference);
    EXPECT_EQ(mirrored["digest"], image["manifest"]["digest"]);
    // registry.vek-monitoring.example/redis:6 -> HOST/site/registry.vek-monitoring.example/redis:6
    EXPECT_EQ(mirrored["mirror"], sandbox.Registry() + "/site/" + reference);
    const std::string bytes = blob(image["manifest"]["digest"]);
    EXPECT_EQ(skopeoRaw(mirrored["mirror"]), bytes);
    const std::string pinned = sandbox.Registry() + "/site/" + reference.substr(0, reference.rfind(':')) + "@" +
                               image["manifest"]["digest"].get<std::string>();
    EXPECT_EQ(skopeoRaw(pinned), bytes);
  }

  // The bundle's manifest beside the images, as the stations take it.
  EXPECT_EQ(map["bundleManifest"]["mirror"], sandbox.Registry() + "/site/vek-installer-bundle:24.4.2");
  EXPECT_EQ(map["bundleManifest"]["signed"], false);
  auto artifact =
      nlohmann::json::parse(skopeoRaw(sandbox.Registry() + "/site/vek-installer-bundle:24.4.2"), nullptr, false);
  ASSERT_TRUE(artifact.is_object());
  EXPECT_EQ(artifact["layers"][0]["digest"], "sha256:" + base::Sha256Hex(testing::ReadFile(bundle / "manifest.json")));
  base::Env trust(std::map<std::string, std::string>{{"SSL_CERT_FILE", (dir / "both.crt").string()}});
  auto http = service::NewHTTPClient(
      {service::WithTransport(service::NewTransport(nullptr, trust)), service::WithTimeout(std::chrono::seconds(30))});
  auto taken =
      actions::FetchBundleManifest(http, {sandbox.Registry(), "site"}, sandbox.User(), sandbox.Password(), "24.4.2");
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(taken->Manifest, testing::ReadFile(bundle / "manifest.json"));
  EXPECT_FALSE(taken->Signature);
  EXPECT_EQ(taken->Digest, map["bundleManifest"]["digest"]);

  const auto before = uploads();
  auto [again, same] = push(bundle, "site");
  ASSERT_EQ(again.Status, 0) << again.Output;
  EXPECT_EQ(same["uploaded"]["bytes"], 0);
  EXPECT_EQ(same["uploaded"]["blobs"], 0);
  EXPECT_EQ(same["present"].get<std::size_t>(), map["present"].get<std::size_t>() +
                                                    map["uploaded"]["blobs"].get<std::size_t>() +
                                                    map["uploaded"]["taken"].get<std::size_t>());
  EXPECT_EQ(uploads(), before);

  // skopeo fills half of another path, from the first one.
  const auto& images = listed["images"];
  for (std::size_t i = 0; i < images.size() / 2; ++i) {
    const std::string reference = images[i]["reference"];
    auto copied = testing::RunProgram(testing::Spawn{
        "/usr/bin/skopeo",
        {"copy", "--preserve-digests", "--src-cert-dir", (dir / "certs").string(), "--dest-cert-dir",
         (dir / "certs").string(), "--src-creds", sandbox.User() + ":" + sandbox.Password(), "--dest-creds",
         sandbox.User() + ":" + sandbox.Password(), "docker://" + sandbox.Registry() + "/site/" + reference,
         "docker://" + sandbox.Registry() + "/half/" + reference},
        {}});
    ASSERT_EQ(copied.Status, 0) << copied.Output;
  }
  auto [planned, plan] = push(bundle, "half", {"--dry-run"});
  ASSERT_EQ(planned.Status, 0) << planned.Output;
  EXPECT_EQ(plan["dryRun"], true);
  EXPECT_GT(plan["present"], 0);
  EXPECT_EQ(skopeoRaw(sandbox.Registry() + "/half/" + images[images.size() - 1]["reference"].get<std::string>()), "");
  auto [rest, filled] = push(bundle, "half");
  ASSERT_EQ(rest.Status, 0) << rest.Output;
  EXPECT_EQ(filled["uploaded"], plan["uploaded"]);
  EXPECT_EQ(filled["present"], plan["present"]);
  for (std::size_t i = 0; i < images.size(); ++i)
    EXPECT_EQ(filled["images"][i]["digest"], images[i]["manifest"]["digest"]);
  EXPECT_EQ(skopeoRaw(sandbox.Registry() + "/half/" + images[images.size() - 1]["reference"].get<std::string>()),
            blob(images[images.size() - 1]["manifest"]["digest"]));

  // One byte of a layer changed: refused at the check, the mirror asked nothing.
  const auto changed = dir / "changed";
  std::filesystem::copy(bundle, changed, std::filesystem::copy_options::recursive);
  {
    const std::string layer = images[0]["layers"][0]["digest"];
    std::fstream f(changed / "blobs" / "sha256" / layer.substr(7), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  const auto logged = sandbox.RegistryLog().size();
  auto [refused, none] = push(changed, "changed");
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(testing::ReadFile(dir / "push.err").find("is refused: blobs/sha256/"), std::string::npos)
      << testing::ReadFile(dir / "push.err");
  EXPECT_EQ(sandbox.RegistryLog().substr(logged).find("/v2/changed/"), std::string::npos);
}

// A station installs from the mirror: every image pinned by the digest the signed bundle manifest
// lists (the plan shows each), pulled from the mirror with its login, the image IDs the bundle's;
// a manifest the mirror lacks refuses the install before the enrolment, the token unspent.
TEST_F(BundlePushTest, AStationInstallsFromTheMirrorPinnedByDigest) {
  auto [pushed, map] = push(bundle, "site");
  ASSERT_EQ(pushed.Status, 0) << pushed.Output << testing::ReadFile(dir / "push.err");
  const std::string to = sandbox.Registry() + "/site";
  auto planned =
      run({"install", "--token", kOneTimeToken, "--mirror", to, "--set", "webdriver.replicas=0", "--dry-run"}, env);
  ASSERT_EQ(planned.Status, 0) << planned.Output;
  const auto listed = manifest();
  for (const auto& image : listed["images"]) {
    const std::string reference = image["reference"];
    const std::string pinned = to + "/" + reference + "@" + image["manifest"]["digest"].get<std::string>();
    EXPECT_NE(planned.Output.find("from the mirror as " + pinned), std::string::npos) << pinned << "\n"
                                                                                      << planned.Output;
  }
  auto installed =
      run({"install", "--token", kOneTimeToken, "--activate", "--mirror", to, "--set", "webdriver.replicas=0"}, env);
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  for (const auto& image : listed["images"]) {
    const std::string pinned =
        to + "/" + image["reference"].get<std::string>() + "@" + image["manifest"]["digest"].get<std::string>();
    EXPECT_EQ(docker({"image", "inspect", "--format", "{{.Id}}", pinned}), image["id"].get<std::string>() + "\n")
        << pinned;
  }
  const std::string redis = docker({"inspect", "--format", "{{.Config.Image}}", containerOf("redis")});
  EXPECT_TRUE(redis.starts_with(to + "/" + kServiceRegistry + "/redis:6@sha256:")) << redis;

  // The tag moved on the mirror: the station keeps its pinned image through an update.
  const std::string moved = to + "/" + kServiceRegistry + "/redis:6";
  ASSERT_TRUE(sandbox.MakeLocal("vek-test/moved:1"));
  ASSERT_TRUE(sandbox.Docker({"tag", "vek-test/moved:1", moved}));
  ASSERT_TRUE(sandbox.Docker({"push", moved}));
  const std::string before = containerOf("redis");
  // The station keeps its mirror: an update without --mirror asks it, not the service's registry.
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["mirror"], to);
  const std::size_t heard = targets().size();
  auto kept = run({"update", "--set", "webdriver.replicas=0"}, env);
  ASSERT_EQ(kept.Status, 0) << kept.Output;
  const auto since = targets();
  for (std::size_t i = heard; i < since.size(); ++i)
    EXPECT_TRUE(since[i] != "HEAD /" && since[i].find(" /v2/") == std::string::npos) << since[i];
  EXPECT_EQ(containerOf("redis"), before);
  EXPECT_EQ(docker({"inspect", "--format", "{{.Config.Image}}", containerOf("redis")}), redis);

  // A newer bundle pushed: update --mirror takes its cbot, pinned by its digest.
  const std::string next = kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next";
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(next));
  const auto newer = dir / "newer";
  auto made = createBundle({newer.string(), "--set", "cbot.image.tag=e2e-next"});
  ASSERT_EQ(made.Status, 0) << made.Output;
  auto [again, newMap] = push(newer, "site");
  ASSERT_EQ(again.Status, 0) << again.Output << testing::ReadFile(dir / "push.err");
  docker({"rmi", "-f", next});
  auto updated =
      run({"update", "--mirror", to, "--set", "webdriver.replicas=0", "--set", "cbot.image.tag=e2e-next"}, env);
  ASSERT_EQ(updated.Status, 0) << updated.Output;
  const std::string cbot = docker({"inspect", "--format", "{{.Config.Image}}", containerOf("cbot")});
  EXPECT_TRUE(cbot.starts_with(to + "/" + next + "@sha256:")) << cbot;
  EXPECT_EQ(containerOf("redis"), before);

  // The next bundle names another redis tag (as a newer package would) and cbot's own: an update
  // from the mirror that names neither follows the mirror's signed manifest.
  const std::string newer2 = kServiceRegistry + "/redis:e2e-new";
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(newer2));
  const auto third = dir / "third";
  auto madeThird = createBundle({third.string(), "--set", "redis.image.tag=e2e-new"});
  ASSERT_EQ(madeThird.Status, 0) << madeThird.Output;
  auto [pushedThird, thirdMap] = push(third, "site");
  ASSERT_EQ(pushedThird.Status, 0) << pushedThird.Output;
  auto followed = run({"update", "--mirror", to, "--set", "webdriver.replicas=0"}, env);
  ASSERT_EQ(followed.Status, 0) << followed.Output;
  EXPECT_TRUE(docker({"inspect", "--format", "{{.Config.Image}}", containerOf("redis")})
                  .starts_with(to + "/" + newer2 + "@sha256:"));
  EXPECT_TRUE(docker({"inspect", "--format", "{{.Config.Image}}", containerOf("cbot")})
                  .starts_with(to + "/" + kServiceRegistry + "/debian12/vek-pop-cbot:24.4.2-prod@sha256:"));
  removeCheckpoint();
}

// A manifest of an image the mirror does not hold (a bundle manifest of other values, given as a
// file) refuses the install before the enrolment, naming the image.
TEST_F(BundlePushTest, AnImageTheMirrorLacksRefusesTheInstallBeforeTheEnrolment) {
  auto [pushed, map] = push(bundle, "site");
  ASSERT_EQ(pushed.Status, 0) << pushed.Output;
  const std::string next = kServiceRegistry + "/debian12/vek-pop-cbot:e2e-next";
  ASSERT_TRUE(testing::EngineSandbox::Get().MakeLocal(next));
  const auto other = dir / "other";
  auto made = createBundle({other.string(), "--set", "cbot.image.tag=e2e-next"});
  ASSERT_EQ(made.Status, 0) << made.Output;
  auto refused = run(
      {"install", "--token", kOneTimeToken, "--activate", "--mirror", sandbox.Registry() + "/site", "--mirror-manifest",
       (other / "manifest.json").string(), "--set", "webdriver.replicas=0", "--set", "cbot.image.tag=e2e-next"},
      env);
  EXPECT_EQ(refused.Status, 1) << refused.Output;
  EXPECT_NE(refused.Output.find("vek-pop-cbot:e2e-next@sha256:"), std::string::npos) << refused.Output;
  EXPECT_NE(refused.Output.find("the one-time token was not used"), std::string::npos) << refused.Output;
  expectTokenNotSpent();
}

// A push killed while the registry did not answer, run again, finishes with the map a push
// that was never stopped gives.
TEST_F(BundlePushTest, AKilledPushRunAgainFinishes) {
  {
    sandbox.PauseRegistry(true);
    testing::Child child(testing::Spawn{
        testing::kProgram,
        {"--lang", "en", "bundle", "push", bundle.string(), "--to", sandbox.Registry() + "/killed", "--output", "json"},
        env});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
    sandbox.PauseRegistry(false);
  }
  auto [again, map] = push(bundle, "killed");
  ASSERT_EQ(again.Status, 0) << again.Output << testing::ReadFile(dir / "push.err");
  auto [whole, other] = push(bundle, "whole");
  ASSERT_EQ(whole.Status, 0) << whole.Output;
  ASSERT_EQ(map["images"].size(), other["images"].size());
  for (std::size_t i = 0; i < map["images"].size(); ++i)
    EXPECT_EQ(map["images"][i]["digest"], other["images"][i]["digest"]);
}

// What the command line names wrongly is refused before anything is read.
TEST_F(BundlePushTest, AMirrorThatIsNoRegistryPathIsRefused) {
  for (const char* to : {"no-prefix.example", "Site.Example/UPPER", "site.example/../etc", ""}) {
    auto ran = run({"bundle", "push", bundle.string(), "--to", to}, env);
    EXPECT_EQ(ran.Status, 1) << to;
    EXPECT_TRUE(ran.Output.find("is no mirror") != std::string::npos ||
                ran.Output.find("bundle push needs --to") != std::string::npos)
        << to << "\n"
        << ran.Output;
  }
  // Two sources of the images, or a mirror's manifest without the mirror: refused as read.
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } lines[] = {
      {{"install", "--token", kOneTimeToken, "--mirror", "site.example/vek", "--bundle", bundle.string()},
       "--mirror and --bundle are two sources of the images: give one"},
      {{"update", "--mirror", "site.example/vek", "--bundle", bundle.string()},
       "--mirror and --bundle are two sources of the images: give one"},
      {{"install", "--token", kOneTimeToken, "--mirror-manifest", (bundle / "manifest.json").string()},
       "--mirror-manifest goes with --mirror"},
  };
  for (const auto& line : lines) {
    auto ran = run(line.args, env);
    EXPECT_EQ(ran.Status, 1) << ran.Output;
    EXPECT_NE(ran.Output.find(line.said), std::string::npos) << ran.Output;
  }
  expectTokenNotSpent();
}

}  // namespace
}  // namespace vek::e2e
