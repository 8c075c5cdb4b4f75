// Images as the registry holds them, fetched into an image layout and loaded from it, against
// the sandbox's real registry and engine, with skopeo and umoci reading what was written.

#include <gtest/gtest.h>

#include <fstream>

#include "support/engine_sandbox.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vek/base/env.hpp"
#include "vek/runtime/client.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/layout_load.hpp"
#include "vek/runtime/oci_layout.hpp"
#include "vek/service/registry_manifests.hpp"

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
  // skopeo's reading of `reference`'s manifest, as the registry serves it.
  std::string skopeoRaw(const std::string& reference) {
    std::filesystem::create_directories(dir / "certs");
    std::filesystem::copy_file(sandbox.CAFile(), dir / "certs" / "ca.crt",
                               std::filesystem::copy_options::overwrite_existing);
    auto ran =
        testing::RunProgram(testing::Spawn{"/usr/bin/skopeo",
                                           {"inspect", "--raw", "--cert-dir", (dir / "certs").string(), "--creds",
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
  auto registry = reader();
  std::vector<LayoutEntry> entries;
  std::vector<service::FetchedImage> fetched;
  std::vector<int> fetchedBlobs;
  for (const auto& reference : references) {
    auto image = service::ParseImageReference(reference);
    ASSERT_TRUE(image);
    auto one = registry.Fetch(std::nullopt, *image);
    ASSERT_TRUE(one) << one.error().Text();
    ASSERT_TRUE(layout->PutBytes(one->Manifest.Digest, one->Manifest.Body));
    int count = 0;  // the layers fetched (each image's configuration is its own)
    auto blobs = one->Layers;
    blobs.emplace_back(one->Config, one->ConfigSize);
    for (const auto& [digest, size] : blobs) {
      auto put = layout->Put(digest, size, [&, d = digest](const BlobSink& sink) {
        return registry.FetchBlob(std::nullopt, image->Repository, d, sink);
      });
      ASSERT_TRUE(put) << put.error().Text();
      count += *put && digest != one->Config ? 1 : 0;
    }
    fetchedBlobs.push_back(count);
    entries.push_back({one->Manifest.MediaType, one->Manifest.Digest, one->Manifest.Body.size(), reference});
    EXPECT_EQ(skopeoRaw(reference), one->Manifest.Body) << reference;
    fetched.push_back(std::move(*one));
  }
  ASSERT_TRUE(layout->WriteIndex(entries));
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

}  // namespace
}  // namespace vek::runtime
