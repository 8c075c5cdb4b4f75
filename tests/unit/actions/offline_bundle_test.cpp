#include "vek/actions/offline_bundle.hpp"

#include <gtest/gtest.h>

namespace vek::actions {
namespace {

const std::string kID = "sha256:" + std::string(64, 'a');
const std::string kSum = std::string(64, 'b');

BundleManifest sample() {
  BundleManifest m;
  m.Installer = "24.4.2-RC3";
  m.Checkpoint = "24.4.2";
  m.Images = {{"reg.example/redis:6", kID, "sha256:" + std::string(64, 'c'), "01-redis_6.tar", 1234, kSum},
              {"reg.example/vek/cbot:1", kID, "", "02-vek_cbot_1.tar", 99, kSum}};
  m.Values = nlohmann::json{{"cbot", {{"replicas", 1}}}};
  return m;
}

TEST(BundleManifest, WhatIsWrittenReadsBackTheSame) {
  auto read = ParseBundleManifest(ManifestText(sample()));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(ManifestText(*read), ManifestText(sample()));
  EXPECT_EQ(read->Images[1].Size, 99u);
}

// Every field is checked for its kind and shape; an archive's name stays inside the folder.
TEST(BundleManifest, ManifestsThatCannotBeTrustedAreRefused) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> spoil;
    const char* want;
  } cases[] = {
      {"another format", [](nlohmann::json& j) { j["format"] = 2; }, "its format is not 1"},
      {"no installer", [](nlohmann::json& j) { j.erase("installer"); }, "has no text \"installer\""},
      {"no images", [](nlohmann::json& j) { j["images"] = nlohmann::json::array(); }, "it lists no images"},
      {"a path out of the folder", [](nlohmann::json& j) { j["images"][0]["file"] = "../etc/passwd"; },
       "names the file \"../etc/passwd\""},
      {"a path into a sub-folder", [](nlohmann::json& j) { j["images"][0]["file"] = "a/b.tar"; }, "names the file"},
      {"the manifest itself", [](nlohmann::json& j) { j["images"][0]["file"] = "manifest.json"; }, "names the file"},
      {"a short ID", [](nlohmann::json& j) { j["images"][0]["id"] = "sha256:abc"; }, "has the image ID"},
      {"a checksum in capitals", [](nlohmann::json& j) { j["images"][0]["sha256"] = std::string(64, 'B'); },
       "has the SHA-256"},
      {"a negative size", [](nlohmann::json& j) { j["images"][0]["size"] = -1; }, "has no size"},
      {"an image twice", [](nlohmann::json& j) { j["images"][1]["reference"] = j["images"][0]["reference"]; },
       "it lists reg.example/redis:6 twice"},
      {"a file twice", [](nlohmann::json& j) { j["images"][1]["file"] = j["images"][0]["file"]; },
       "it lists the file 01-redis_6.tar twice"},
      {"no values", [](nlohmann::json& j) { j["values"] = "x"; }, "it has no values"},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(ManifestText(sample()));
    c.spoil(j);
    auto read = ParseBundleManifest(j.dump());
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().Text().find(c.want), std::string::npos) << c.name << ": " << read.error().Text();
  }
  EXPECT_FALSE(ParseBundleManifest("{\"format\": 1,"));

  // Values nested far deeper than any tree the program writes, well inside the size limit.
  std::string deep = ManifestText(sample());
  deep.replace(deep.find("\"values\": {"), std::string::npos,
               "\"values\": {\"a\": " + std::string(300000, '[') + std::string(300000, ']') + "}}");
  auto read = ParseBundleManifest(deep);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Text().find("its values: "), std::string::npos) << read.error().Text();
}

}  // namespace
}  // namespace vek::actions
