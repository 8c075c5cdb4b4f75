// Images as the registry holds them, fetched into an image layout and loaded from it, against
// the sandbox's real registry and engine, with skopeo and umoci reading what was written.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/engine_sandbox.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vek/base/env.hpp"
#include "vek/base/fd.hpp"
#include "vek/runtime/client.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/layout_load.hpp"
#include "vek/runtime/oci_layout.hpp"
#include "vek/service/registry_manifests.hpp"
#include "vek/service/registry_push.hpp"

namespace vek::runtime {
namespace {

using namespace std::chrono_literals;
using testing::EngineSandbox;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LayoutTest : ::testing::Test {
  EngineSandbox& sandbox = EngineSandbox::Get();
  std::ostringstream printed;
  std::unique_ptr<IClient> client;
  testing::TempDir dir;

  void SetUp() override {
    ASSERT_TRUE(sandbox.Ok()) << sandbox.Why();
    auto c = GetClient(EngineKind::Docker, base::Env(), printed);
    ASSERT_TRUE(c) << c.error().Text();
    client = std::move(*c);
  }
  service::ManifestReader reader() const {
    base::Env env(std::map<std::string, std::string>{{"SSL_CERT_FILE", sandbox.CAFile().string()}});
    auto http = service::NewHTTPClient(
        {service::WithTransport(service::NewTransport(nullptr, env)), service::WithTimeout(30s)});
    return service::ManifestReader(http, "https://" + sandbox.Registry(), sandbox.User(), sandbox.Password());
  }
  // Each of `references` fetched into `layout` with its manifest; index.json names them all.
  // How many layers each fetched (a layer there already is not fetched again).
  std::vector<service::FetchedImage> fetchInto(OCILayout& layout, const std::vector<std::string>& references,
                                               std::vector<int>* fetchedLayers = nullptr) {
    auto registry = reader();
    std::vector<LayoutEntry> entries;
    std::vector<service::FetchedImage> fetched;
    for (const auto& reference : references) {
      auto image = service::ParseImageReference(reference);
      EXPECT_TRUE(image);
      if (!image) return {};
      auto one = registry.Fetch(std::nullopt, *image);
      EXPECT_TRUE(one) << one.error().Text();
      if (!one) return {};
      EXPECT_TRUE(layout.PutBytes(one->Manifest.Digest, one->Manifest.Body));
      int count = 0;  // the layers fetched (each image's configuration is its own)
      auto blobs = one->Layers;
      blobs.emplace_back(one->Config, one->ConfigSize);
      for (const auto& [digest, size] : blobs) {
        auto put = layout.Put(digest, size, [&, d = digest](const BlobSink& sink) {
          return registry.FetchBlob(std::nullopt, image->Repository, d, sink);
        });
        EXPECT_TRUE(put) << put.error().Text();
        count += put && *put && digest != one->Config ? 1 : 0;
      }
      if (fetchedLayers) fetchedLayers->push_back(count);
      entries.push_back({one->Manifest.MediaType, one->Manifest.Digest, one->Manifest.Body.size(), reference});
      fetched.push_back(std::move(*one));
    }
    EXPECT_TRUE(layout.WriteIndex(entries));
    return fetched;
  }
  std::filesystem::path certs() {
    std::filesystem::create_directories(dir / "certs");
    std::filesystem::copy_file(sandbox.CAFile(), dir / "certs" / "ca.crt",
                               std::filesystem::copy_options::overwrite_existing);
    return dir / "certs";
  }
  // skopeo's reading of `reference`'s manifest, as the registry serves it.
  std::string skopeoRaw(const std::string& reference) {
    auto ran = testing::RunProgram(testing::Spawn{"/usr/bin/skopeo",
                                                  {"inspect", "--raw", "--cert-dir", certs().string(), "--creds",
                                                   sandbox.User() + ":" + sandbox.Password(), "docker://" + reference},
                                                  {}});
    EXPECT_EQ(ran.Status, 0) << ran.Output;
    return ran.Output;
  }
};

// Fetched byte for byte: umoci takes the layout, skopeo reads the same manifest bytes from the
// registry, a layer two images share is fetched once; the load
// gives the engine the image its pull gives, and a blob changed in the layout is refused before
// the load's end, with nothing loaded.
TEST_F(LayoutTest, ImagesFetchedByteForByteLoadAsTheyPullAndAChangedBlobLoadsNothing) {
  const std::vector<std::string> references = {sandbox.Registry() + "/vek/layout-one:1",
                                               sandbox.Registry() + "/vek/layout-two:1"};
  for (const auto& reference : references) ASSERT_TRUE(sandbox.Publish(reference)) << reference;
  auto layout = OCILayout::Open(dir / "layout");
  ASSERT_TRUE(layout) << layout.error().Text();
  std::vector<int> fetchedBlobs;
  auto fetched = fetchInto(*layout, references, &fetchedBlobs);
  ASSERT_EQ(fetched.size(), 2u);
  for (std::size_t i = 0; i < references.size(); ++i)
    EXPECT_EQ(skopeoRaw(references[i]), fetched[i].Manifest.Body) << references[i];
  EXPECT_GT(fetchedBlobs[0], 0);
  EXPECT_EQ(fetchedBlobs[1], 0);  // the second image's layers are the first one's

  auto listed =
      testing::RunProgram(testing::Spawn{"/usr/bin/umoci", {"ls", "--layout", (dir / "layout").string()}, {}});
  ASSERT_EQ(listed.Status, 0) << listed.Output;
  for (const auto& reference : references) EXPECT_NE(listed.Output.find(reference), std::string::npos) << listed.Output;
  auto index = layout->ReadIndex();
  ASSERT_TRUE(index) << index.error().Text();
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ((*index)[1].Reference, references[1]);

  // The pull's image, against the layout's load of the same blobs.
  ASSERT_TRUE(sandbox.Docker({"pull", references[0]}));
  auto pulled = InspectImage(*client->GetClient(), references[0]);
  ASSERT_TRUE(pulled && *pulled);
  EXPECT_EQ((*pulled)->ID, fetched[0].Config);
  ASSERT_TRUE(sandbox.Docker({"rmi", references[0]}));
  const LayoutImage image{"vek-test/from-layout:1", fetched[0].Config, fetched[0].ConfigSize, fetched[0].Layers};
  auto loaded = LoadLayout(*client->GetClient(), *layout, {image});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto from = InspectImage(*client->GetClient(), image.Reference);
  ASSERT_TRUE(from && *from);
  EXPECT_EQ((*from)->ID, fetched[0].Config);
  ASSERT_TRUE(sandbox.Docker({"rmi", image.Reference}));

  // One byte of a layer changed: the load stops short, and the engine has no such image.
  auto blob = layout->BlobPath(fetched[0].Layers.back().first);
  ASSERT_TRUE(blob);
  std::string bytes = readAll(*blob);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  std::ofstream(*blob, std::ios::binary | std::ios::trunc) << bytes;
  auto refused = LoadLayout(*client->GetClient(), *layout, {image});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("not what its digest names"), std::string::npos) << refused.error().Text();
  auto absent = InspectImage(*client->GetClient(), image.Reference);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // The layout knows it too: the blob is not there whole, and a Put fetches it again.
  auto held = layout->Holds(fetched[0].Layers.back().first, fetched[0].Layers.back().second);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}

// A layout pushed into a registry keeps its digests, as skopeo's copy of the same layout does:
// the manifest the registry serves is the layout's, byte for byte; a second push uploads
// nothing; a blob changed in the layout is refused by the registry, which names why.
TEST_F(LayoutTest, APushedLayoutKeepsItsDigestsAsSkopeosCopyDoes) {
  // An image of OCI's media types (skopeo reads a layout's OCI manifests only), made from the
  // engine's push by skopeo.
  const std::string pushed = sandbox.Registry() + "/vek/layout-docker:1";
  const std::string source = sandbox.Registry() + "/vek/layout-push:1";
  ASSERT_TRUE(sandbox.Publish(pushed));
  const std::string creds = sandbox.User() + ":" + sandbox.Password();
  auto converted = testing::RunProgram(testing::Spawn{
      "/usr/bin/skopeo",
      {"copy", "--format", "oci", "--src-cert-dir", certs().string(), "--dest-cert-dir", certs().string(),
       "--src-creds", creds, "--dest-creds", creds, "docker://" + pushed, "docker://" + source},
      {}});
  ASSERT_EQ(converted.Status, 0) << converted.Output;
  auto layout = OCILayout::Open(dir / "layout");
  ASSERT_TRUE(layout) << layout.error().Text();
  auto fetched = fetchInto(*layout, {source});
  ASSERT_EQ(fetched.size(), 1u);
  const service::FetchedImage& image = fetched[0];
  EXPECT_EQ(image.Manifest.MediaType, "application/vnd.oci.image.manifest.v1+json");
  base::Env env(std::map<std::string, std::string>{{"SSL_CERT_FILE", sandbox.CAFile().string()}});
  service::RegistryWriter mirror(
      service::NewHTTPClient({service::WithTransport(service::NewTransport(nullptr, env)), service::WithTimeout(30s)}),
      "https://" + sandbox.Registry(), sandbox.User(), sandbox.Password());
  auto blobs = image.Layers;
  blobs.emplace_back(image.Config, image.ConfigSize);
  // The blobs the registry lacks, then the manifest by its digest and under its tag: how many
  // blobs went up.
  auto push = [&](const std::string& repository) -> std::expected<int, base::Error> {
    int uploaded = 0;
    for (const auto& [digest, size] : blobs) {
      auto has = mirror.HasBlob(std::nullopt, repository, digest);
      if (!has) return std::unexpected(has.error());
      if (*has) continue;
      auto path = layout->BlobPath(digest);
      base::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
      auto put = mirror.PutBlob(std::nullopt, repository, digest, size,
                                [&fd](char* buffer, std::size_t room) -> std::expected<std::size_t, base::Error> {
                                  ssize_t n = ::read(fd.Get(), buffer, room);
                                  if (n < 0) return std::unexpected(base::Error("the blob cannot be read"));
                                  return static_cast<std::size_t>(n);
                                });
      if (!put) return std::unexpected(put.error());
      ++uploaded;
    }
    for (const std::string& reference : {image.Manifest.Digest, std::string("1")}) {
      auto named =
          mirror.PutManifest(std::nullopt, repository, reference, image.Manifest.MediaType, image.Manifest.Body);
      if (!named) return std::unexpected(named.error());
      EXPECT_EQ(*named, image.Manifest.Digest) << reference;
    }
    return uploaded;
  };
  // The source's host, written as a path component.
  const std::string repository =
      "site/localhost-" + sandbox.Registry().substr(std::string("localhost:").size()) + "/vek/layout-push";
  auto first = push(repository);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, static_cast<int>(blobs.size()));
  EXPECT_EQ(skopeoRaw(sandbox.Registry() + "/" + repository + ":1"), image.Manifest.Body);
  auto again = push(repository);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 0);

  // skopeo copies the same layout, digests kept: the registry serves the same bytes.
  const std::string copied = sandbox.Registry() + "/skopeo/vek/layout-push:1";
  auto copy = testing::RunProgram(
      testing::Spawn{"/usr/bin/skopeo",
                     {"copy", "--preserve-digests", "--dest-cert-dir", certs().string(), "--dest-creds", creds,
                      "oci:" + (dir / "layout").string() + ":" + source, "docker://" + copied},
                     {}});
  ASSERT_EQ(copy.Status, 0) << copy.Output;
  EXPECT_EQ(skopeoRaw(copied), image.Manifest.Body);

  // One byte of the configuration changed: the registry refuses the blob and names why.
  auto path = layout->BlobPath(image.Config);
  ASSERT_TRUE(path);
  std::string bytes = readAll(*path);
  bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << bytes;
  auto refused = push(repository + "-changed");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("DIGEST_INVALID"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace vek::runtime
