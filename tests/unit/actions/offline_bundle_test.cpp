#include "vek/actions/offline_bundle.hpp"

#include <gtest/gtest.h>

#include "vek/actions/bundle_trust.hpp"
#include "vek/actions/image_tags.hpp"

namespace vek::actions {
namespace {

const std::string kID = "sha256:" + std::string(64, 'a');
std::string digest(char c) { return "sha256:" + std::string(64, c); }

// Two images that share their configuration and one layer; the first from an index.
BundleManifest sample() {
  BundleManifest m;
  m.Installer = "24.4.2-RC3";
  m.Checkpoint = "24.4.2";
  m.Images = {{"reg.example/redis:6",
               kID,
               700,
               {digest('c'), 500},
               BundleBlob{digest('d'), 300},
               {{digest('e'), 1000}, {digest('f'), 24}}},
              {"reg.example/vek/cbot:1", kID, 700, {digest('1'), 480}, std::nullopt, {{digest('e'), 1000}}}};
  for (const auto& blob : BlobsOf(m)) m.Blobs.Count++, m.Blobs.Size += blob.Size;
  m.Values = nlohmann::json{{"cbot", {{"replicas", 1}}}};
  return m;
}

// After a load, every tag that changed must be one the manifest lists, whatever form the
// engine lists it in; anything else the load brought is named (escaped) for the undo.
TEST(BundleLoad, OnlyListedTagsMayChange) {
  const ImageTags before = {
      {"reg.example/redis:6", "sha256:old"}, {"alpine:3", "sha256:a"}, {"site/tool:1", "sha256:t"}};
  const std::vector<std::string> listed = {"reg.example/redis:6", "docker.io/library/alpine:3", "docker.io/vek/x",
                                           "localhost:5000/vek/y"};
  struct Case {
    ImageTags after;
    std::vector<std::string> unlisted;
  } cases[] = {
      {before, {}},  // nothing loaded
      {{{"reg.example/redis:6", "sha256:new"}, {"alpine:3", "sha256:b"}, {"site/tool:1", "sha256:t"}},
       {}},  // listed tags moved
      {{{"vek/x:latest", "sha256:x"}, {"localhost:5000/vek/y:latest", "sha256:y"}, {"site/tool:1", "sha256:t"}},
       {}},                                                                       // Docker Hub's short names
      {{{"site/tool:1", "sha256:evil"}}, {"site/tool:1"}},                        // an unlisted tag moved
      {{{"evil.example/\x1b]0;x:1", "sha256:e"}}, {"evil.example/\\x1b]0;x:1"}},  // a new one
      {{{"localhost:5000/vek/y:2", "sha256:y"}}, {"localhost:5000/vek/y:2"}},     // another tag of a listed name
  };
  for (const auto& c : cases) EXPECT_EQ(UnlistedTagChanges(before, c.after, listed), c.unlisted);
}

TEST(BundleManifest, WhatIsWrittenReadsBackTheSame) {
  auto read = ParseBundleManifest(ManifestText(sample()));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(ManifestText(*read), ManifestText(sample()));
  EXPECT_EQ(read->Images[0].Size(), 1724u);
  EXPECT_EQ(read->Images[0].Digest(), digest('d'));  // the index's
  EXPECT_EQ(read->Images[1].Digest(), digest('1'));
  // Each blob once: two manifests, an index, the configuration, two layers.
  EXPECT_EQ(read->Blobs.Count, 6u);
  EXPECT_EQ(read->Blobs.Size, 500u + 300 + 480 + 700 + 1000 + 24);
}

// An update bundle's layout leaves out the layers its base holds: the whole counts without them.
TEST(BundleManifest, AnUpdateBundleCountsWithoutTheLayersItsBaseHolds) {
  BundleManifest m = sample();
  m.Base = BundleBase{"24.4.1", digest('9'), {{digest('e'), 1000}}};
  m.Blobs = {};
  for (const auto& blob : BlobsOf(m)) m.Blobs.Count++, m.Blobs.Size += blob.Size;
  EXPECT_EQ(m.Blobs.Count, 5u);
  EXPECT_TRUE(LeftOut(m, digest('e')));
  EXPECT_FALSE(LeftOut(m, digest('f')));
  auto read = ParseBundleManifest(ManifestText(m));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(ManifestText(*read), ManifestText(m));
  auto j = nlohmann::json::parse(ManifestText(m));
  j["base"]["layers"][0]["digest"] = digest('7');
  auto stray = ParseBundleManifest(j.dump());
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().Text().find("leaves out the layer " + digest('7') + ", which none of its images names"),
            std::string::npos)
      << stray.error().Text();
}

// Every field is checked for its kind and shape, every digest is a SHA-256 one, and the whole
// agrees with its parts.
TEST(BundleManifest, ManifestsThatCannotBeTrustedAreRefused) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> spoil;
    std::string want;
  } cases[] = {
      {"the format of one archive", [](nlohmann::json& j) { j["format"] = 2; }, "its format is not 3"},
      {"no installer", [](nlohmann::json& j) { j.erase("installer"); }, "has no text \"installer\""},
      {"no images", [](nlohmann::json& j) { j["images"] = nlohmann::json::array(); }, "it lists no images"},
      {"no blobs", [](nlohmann::json& j) { j.erase("blobs"); }, "it has no \"blobs\""},
      {"a blob count its images do not name", [](nlohmann::json& j) { j["blobs"]["count"] = 5; },
       "it says it has 5 blobs of 3004 bytes, and its images name 6 of 3004"},
      {"a short ID", [](nlohmann::json& j) { j["images"][0]["id"] = "sha256:abc"; },
       "its image 1's configuration has the digest \"sha256:abc\""},
      {"a digest in capitals",
       [](nlohmann::json& j) { j["images"][0]["layers"][0]["digest"] = "sha256:" + std::string(64, 'B'); },
       "its image 1's layer 1 has the digest"},
      {"a digest of another kind",
       [](nlohmann::json& j) { j["images"][1]["manifest"]["digest"] = "sha512:" + std::string(128, 'a'); },
       "its image 2's manifest has the digest"},
      {"no layers", [](nlohmann::json& j) { j["images"][1]["layers"] = nlohmann::json::array(); },
       "its image 2 lists no layers"},
      {"a negative size", [](nlohmann::json& j) { j["images"][0]["layers"][1]["size"] = -1; },
       "its image 1's layer 2 has no number \"size\""},
      {"a size that is not its parts'", [](nlohmann::json& j) { j["images"][0]["size"] = 99; },
       "its image 1 has the size 99, and its configuration and layers 1724"},
      {"one blob with two sizes",
       [](nlohmann::json& j) { j["images"][1]["layers"][0]["size"] = 1001, j["images"][1]["size"] = 1701; },
       "it names the blob " + digest('e') + " with two sizes"},
      {"an image twice", [](nlohmann::json& j) { j["images"][1]["reference"] = j["images"][0]["reference"]; },
       "it lists reg.example/redis:6 twice"},
      {"no values", [](nlohmann::json& j) { j["values"] = "x"; }, "it has no values"},
      // What the terminal would take as its own controls: a title set, the line erased.
      {"a reference with a terminal's controls",
       [](nlohmann::json& j) { j["images"][0]["reference"] = "reg.example/redis:6\x1b]0;owned\x07\x1b[2K"; },
       "its image 1 has a control character in its \"reference\""},
      {"a version with a C1 control", [](nlohmann::json& j) { j["checkpoint"] = "24.4\u009b2K"; },
       "a control character in its \"checkpoint\""},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(ManifestText(sample()));
    c.spoil(j);
    auto read = ParseBundleManifest(j.dump());
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().Text().find(c.want), std::string::npos) << c.name << ": " << read.error().Text();
  }
  EXPECT_FALSE(ParseBundleManifest("{\"format\": 3,"));

  // Values nested far deeper than any tree the program writes, well inside the size limit.
  std::string deep = ManifestText(sample());
  deep.replace(deep.find("\"values\": {"), std::string::npos,
               "\"values\": {\"a\": " + std::string(300000, '[') + std::string(300000, ']') + "}}");
  auto read = ParseBundleManifest(deep);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Text().find("its values: "), std::string::npos) << read.error().Text();
}

// A bundle signed before the last one loaded is refused unless the operator says so; unsigned
// bundles, or a host that loaded none signed, have nothing to compare.
TEST(BundleSignature, AnOlderSignatureIsRefusedUnlessAllowed) {
  struct Case {
    std::int64_t signedAt, last;
    bool allow, taken;
  } cases[] = {
      {1797600000, 1797500000, false, true},  {1797600000, 1797600000, false, true},
      {1797400000, 1797500000, false, false}, {1797400000, 1797500000, true, true},
      {0, 1797500000, false, true},           {1797400000, 0, false, true},
  };
  for (const auto& c : cases) {
    auto checked = CheckNotOlderBundle(c.signedAt, c.last, c.allow);
    EXPECT_EQ(checked.has_value(), c.taken) << c.signedAt << " after " << c.last;
    if (!checked) {
      EXPECT_NE(checked.error().Text().find("signed at 2026-12-16 05:46:40 UTC, before the bundle this host last "
                                            "loaded (2026-12-17 09:33:20 UTC)"),
                std::string::npos)
          << checked.error().Text();
      EXPECT_NE(checked.error().Text().find("--allow-older-bundle"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vek::actions
