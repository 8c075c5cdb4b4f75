#include "vek/service/api.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vek::service {
namespace {

TEST(VAVE, DecodesTheMetadataStringAndTheAgents) {
  std::ostringstream out;
  VAVE v;
  ASSERT_TRUE(v.UnmarshalJson(
      R"({"secret":"s","TOKEN":"t","tunnelID":"tun","engine":"docker","extra":1,
          "installerMetadata":"{\"options\":{\"activate\":true,\"proxySource\":\"env\"}}",
          "agents":{"cbot":1,"webdriver":2,"seleniumProxy":2,"tls":1}})",
      out));
  EXPECT_EQ(v.Secret, "s");
  EXPECT_EQ(v.Token, "t");
  EXPECT_EQ(v.TunnelID, "tun");
  ASSERT_TRUE(v.Metadata && v.Metadata->Options);
  EXPECT_TRUE(v.Metadata->Options->Activate);
  EXPECT_EQ(v.Metadata->Options->ProxySource, "env");
  ASSERT_TRUE(v.Agents);
  EXPECT_EQ(v.Agents->SeleniumProxy, 2);
  EXPECT_EQ(v.Agents->Webdriver, 2);
  EXPECT_EQ(out.str(), "");
}

// A count is a non-negative integer that fits: nothing wraps around, nothing negative passes.
TEST(Agents, CountsThatAreNoNonNegativeIntegersAreDecodeErrors) {
  for (const char* count : {"9223372036854775808", "18446744073709551615", "-1", "1e30", "2.5", "\"3\""}) {
    Agents agents;
    auto error = FromJSON(nlohmann::json::parse(std::string(R"({"cbot":)") + count + "}"), agents);
    ASSERT_TRUE(error) << count;
    EXPECT_NE(error->Text().find("into field cbot of type int"), std::string::npos) << error->Text();
    EXPECT_EQ(agents.Cbot, Agents{}.Cbot) << count;
  }
  Agents agents;
  ASSERT_FALSE(FromJSON(nlohmann::json::parse(R"({"cbot":9223372036854775807,"fpm":3.0,"tls":0})"), agents));
  EXPECT_EQ(agents.Cbot, 9223372036854775807);
  EXPECT_EQ(agents.Fpm, 3);
}

TEST(VAVE, MetadataThatIsNoStringIsReportedAndLeftEmpty) {
  struct Case {
    const char* body;
    bool printed;
  } cases[] = {
      {R"({"secret":"s","installerMetadata":{"options":{"activate":true}}})", true},
      {R"({"secret":"s","installerMetadata":"not json"})", true},
      {R"({"secret":"s"})", false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    VAVE v;
    ASSERT_TRUE(v.UnmarshalJson(c.body, out)) << c.body;
    EXPECT_EQ(v.Secret, "s");
    ASSERT_TRUE(v.Metadata);
    EXPECT_FALSE(v.Metadata->Options);
    EXPECT_EQ(!out.str().empty(), c.printed) << c.body;
  }
  std::ostringstream out;
  VAVE v;
  EXPECT_FALSE(v.UnmarshalJson("<html>", out));
  EXPECT_FALSE(v.UnmarshalJson(R"({"secret":5})", out));
}

TEST(Records, EncodeByteExact) {
  VAVE_END end{true, false, false, "Ubuntu 22.04", "24.4.2", ""};
  EXPECT_EQ(
      end.Encode(),
      R"({"success":true,"activate":false,"statistics":false,"osVersion":"Ubuntu 22.04","version":"24.4.2","message":""})");
  Agents a{1, 1, 2, 0, 1, 1, 1, 1};
  EXPECT_EQ(ToJSON(a).dump(),
            R"({"cbot":1,"fpm":1,"jmeter2":2,"jmeter4":0,"webdriver":1,"tls":1,"websocket":1,"SeleniumProxy":1})");
  InstallerMetadata m{std::make_shared<InstallerMetadataOptions>()};
  m.Options->Activate = true;
  EXPECT_EQ(
      ToJSON(m).dump(),
      R"({"options":{"autoScale":false,"autoBalance":false,"autoUpdate":false,"proxy":false,"proxySource":"","monitoring":false,"observability":false,"logs":false,"secretStorage":false,"activate":true}})");
  StationVersion sv;
  ASSERT_TRUE(sv.GetJSON(Response{500, {}, R"({"version":"24.4.2","installer":"24.4.3"})"}));
  EXPECT_EQ(sv.Installer, "24.4.3");
  StationVersion broken;
  ASSERT_TRUE(broken.GetJSON(Response{200, {}, "oops"}));
  EXPECT_EQ(broken.Version, "");
}

TEST(Urls, TokensArePercentEncodedInTheQuery) {
  EXPECT_EQ(GetInstallationStartUrl("https://h/v3", "abc-DEF_1.2~x"),
            "https://h/v3/stations/start-install?token=abc-DEF_1.2~x");
  EXPECT_EQ(GetInstallationEndUrl("https://h/v3", "a&b#c+d"), "https://h/v3/stations/end-install?token=a%26b%23c%2Bd");
  EXPECT_EQ(GetUninstallUrl("https://h/v3", "t"), "https://h/v3/stations/uninstall?token=t");
}

TEST(StatusErrors, NotFoundByReasonOrByCode) {
  base::Error notFound = NewNotFound("Token", "on-time token");
  EXPECT_EQ(notFound.Text(), "Token \"on-time token\" not found");
  EXPECT_TRUE(IsNotFound(notFound));
  EXPECT_TRUE(IsNotFound(base::Error::Wrap("enrolment", notFound)));
  EXPECT_TRUE(IsNotFound(base::StatusError{{"Failure", "gone", "Gone", 404}}));
  EXPECT_FALSE(IsNotFound(base::StatusError{{"Failure", "gone", "Gone", 410}}));
  EXPECT_FALSE(IsNotFound(base::Error("plain")));
}

}  // namespace
}  // namespace vek::service
