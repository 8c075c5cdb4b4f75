#include "vek/actions/bundle_push.hpp"

#include <gtest/gtest.h>

namespace vek::actions {
namespace {

// --to is a registry and a path in lower case; each image is kept under the path, its source's
// host written as a path component, so that two source registries never meet.
TEST(Mirror, WhereAMirrorKeepsEachImage) {
  struct Case {
    const char* to;
    const char* reference;
    const char* repository;  // nullptr: --to is refused
    const char* tag = "";
  } cases[] = {
      {"registry.site.example:5000/vek", "registry.vek-monitoring.example/redis:6",
       "vek/registry.vek-monitoring.example/redis", "6"},
      {"mirror.example/a/b", "reg.example:5000/rocky9/vek-pop-api:24.4.1-prod",
       "a/b/reg.example-5000/rocky9/vek-pop-api", "24.4.1-prod"},
      {"localhost:5000/site", "Reg.Example/vek/cbot:1", "site/reg.example/vek/cbot", "1"},
      {"no-prefix.example", "", nullptr},
      {"site.example/", "", nullptr},
      {"site.example/UPPER", "", nullptr},
      {"site.example/../etc", "", nullptr},
      {"site.example/a//b", "", nullptr},
      {"-bad.example/vek", "", nullptr},
      {"site.example:port/vek", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto mirror = ParseMirror(c.to);
    ASSERT_EQ(mirror.has_value(), c.repository != nullptr) << (mirror ? "" : mirror.error().Text());
    if (!mirror) {
      EXPECT_NE(mirror.error().Text().find("is no mirror"), std::string::npos);
      continue;
    }
    auto kept = MirrorRepository(*mirror, c.reference);
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_EQ(kept->first, c.repository);
    EXPECT_EQ(kept->second, c.tag);
  }
  auto mirror = ParseMirror("site.example/vek");
  ASSERT_TRUE(mirror);
  // An image without a registry or by digest has no place of its own.
  EXPECT_FALSE(MirrorRepository(*mirror, "redis:6"));
  EXPECT_FALSE(MirrorRepository(*mirror, "reg.example/redis@sha256:" + std::string(64, 'a')));
}

}  // namespace
}  // namespace vek::actions
