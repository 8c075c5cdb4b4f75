#include "vek/actions/host_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vek::actions {
namespace {

TEST(SubnetsOverlap, SharedAddressesOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.0/24", true},           {"10.1.2.0/24", "10.0.0.0/8", true},
      {"172.18.0.0/16", "172.19.0.0/16", false},     {"192.168.1.0/24", "192.168.1.128/25", true},
      {"192.168.1.0/25", "192.168.1.128/25", false}, {"0.0.0.0/0", "8.8.8.0/24", true},
      {"10.0.0.0/8", "not a range", false},          {"fd00::/8", "fd00::/16", false},  // IPv4 only
      {"10.0.0.0/33", "10.0.0.0/8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SubnetsOverlap(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(ChecksJSON, ReadyOnlyWithoutFailuresAndTextsInEnglish) {
  std::vector<CheckResult> results = {
      {"engine", Verdict::Pass, {"checkEngineFound", {std::string("27.0"), std::string("1.46")}}, {}},
      {"resources",
       Verdict::Warn,
       {"checkResourcesFound", {1, std::string("2.0 GiB")}},
       {"remedyResources", {2, std::string("4.0 GiB")}}},
  };
  // A warning alone leaves the host ready; the failure added below turns the same list to not
  // ready.
  EXPECT_TRUE(Ready(results));
  auto j = nlohmann::json::parse(ChecksJSON(results));
  EXPECT_EQ(j["schema"], "vek-installer/check/v1");
  EXPECT_EQ(j["ready"], true);
  EXPECT_EQ(j["checks"][0]["detail"], "Docker 27.0, API 1.46");
  // A result without a remedy is written as null, not as an empty text.
  EXPECT_TRUE(j["checks"][0]["remedy"].is_null());
  EXPECT_EQ(j["checks"][1]["verdict"], "warn");
  EXPECT_EQ(j["checks"][1]["remedy"], "the checkpoint's agents need at least 2 cores and 4.0 GiB of memory");
  results.push_back({"subnet", Verdict::Fail, {"checkSubnetNone", {}}, {}});
  EXPECT_FALSE(Ready(results));
  EXPECT_EQ(nlohmann::json::parse(ChecksJSON(results))["ready"], false);
}

// Texts the engine or the host hand over need not be UTF-8: the document replaces what is not,
// and is still written.
TEST(ChecksJSON, TextThatIsNotUTF8IsReplacedNotThrownOn) {
  std::vector<CheckResult> results = {
      {"engine", Verdict::Pass, {"checkEngineFound", {std::string("27.0\xff\xfe"), std::string("1.46")}}, {}}};
  std::string text;
  ASSERT_NO_THROW(text = ChecksJSON(results));
  EXPECT_EQ(nlohmann::json::parse(text)["checks"][0]["detail"], "Docker 27.0\uFFFD\uFFFD, API 1.46");
}

}  // namespace
}  // namespace vek::actions
