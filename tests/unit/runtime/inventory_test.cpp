// The image references the values name.

#include "vek/runtime/inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/checkpoint_images.hpp"
#include "vek/deploy/application.hpp"

namespace vek::runtime {
namespace {

TEST(Inventory, DefaultsGiveTwentyReferencesAndTagsInPlainDecimal) {
  deploy::Application app = deploy::NewApp();
  auto images = GetImages(app.Values);
  EXPECT_EQ(images.size(), 20u);
  auto has = [&](const std::string& ref) { return std::find(images.begin(), images.end(), ref) != images.end(); };
  EXPECT_TRUE(has("registry.vek-monitoring.example/redis:6"));
  // The 4.0 row below gives "4", so a tag that has to keep its ".0" must be held as a string,
  // which TagText passes through unchanged.
  EXPECT_TRUE(has("registry.vek-monitoring.example/vek/selenoid/video-recorder:4.0"));
  EXPECT_TRUE(has("registry.vek-monitoring.example/pdns-recursor:4.7"));
  EXPECT_FALSE(has("registry.vek-monitoring.example/cainjector:2023.3-prod"));
  // The browsers add six references to the twenty.
  EXPECT_EQ(AppendBrowserImages(*app.Browsers, images).size(), 26u);

  struct Case {
    deploy::Values tag;
    const char* want;
  } cases[] = {{6.0, "6"},
               {4.7, "4.7"},
               {4.0, "4"},
               {1e7, "10000000"},
               {std::int64_t{7}, "7"},
               {true, ""},
               {nullptr, ""},
               {"24.4.2-prod", "24.4.2-prod"}};
  for (const auto& c : cases) EXPECT_EQ(TagText(c.tag), c.want) << c.tag.dump();
  // Without a registry the reference still starts with the slash, and a boolean tag leaves nothing
  // after the colon, so the entry is kept as "/n:" and not dropped.
  EXPECT_EQ(GetImages(deploy::Values{{"x", {{"image", {{"name", "n"}, {"tag", true}}}}}}),
            std::vector<std::string>{"/n:"});
}

// The demo and the end-to-end tests hold a stand-in for each image of this list.
TEST(Inventory, TheSandboxesImageListIsTheDefaultsImages) {
  std::vector<std::string> want;
  for (const auto& image : testing::CheckpointImages()) want.push_back("registry.vek-monitoring.example/" + image);
  auto images = GetImages(deploy::NewApp().Values);
  // Sorting both lists makes the order irrelevant, while the vector comparison still notices a
  // missing, extra or repeated image.
  std::sort(want.begin(), want.end());
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images, want);
}

}  // namespace
}  // namespace vek::runtime
