#include "vek/service/proxy.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "vek/base/text.hpp"

namespace vek::service {
namespace {

base::Env envOf(std::map<std::string, std::string> vars) { return base::Env(std::move(vars)); }

TEST(NewProxy, ParsesTheUrlAndKeepsOnlyTheSeparateCredentials) {
  struct Case {
    std::string url;
    Proxy want;
  } cases[] = {
      {"http://10.0.0.5:3128", {"http", "10.0.0.5:3128", "10.0.0.5", "3128", "", "u", "p"}},
      {"http://olduser:oldpass@proxy.local:8080/path",
       {"http", "proxy.local:8080", "proxy.local", "8080", "/path", "u", "p"}},
      {"HTTP://[fd00::1]:3128", {"http", "[fd00::1]:3128", "fd00::1", "3128", "", "u", "p"}},
      {"http://proxy.local", {"http", "proxy.local", "proxy.local", "", "", "u", "p"}},
      {"proxy.local", {"", "", "", "", "proxy.local", "u", "p"}},
  };
  for (const auto& c : cases) {
    auto p = NewProxy(c.url, "u", "p");
    ASSERT_TRUE(p) << c.url << ": " << p.error().Text();
    EXPECT_EQ(std::tie(p->Scheme, p->Host, p->Hostname, p->Port, p->Path, p->Username, p->Password),
              std::tie(c.want.Scheme, c.want.Host, c.want.Hostname, c.want.Port, c.want.Path, c.want.Username,
                       c.want.Password))
        << c.url;
  }
  for (const char* bad : {"10.0.0.5:3128", "http://h:port", "://x", "http://h\n"})
    EXPECT_FALSE(NewProxy(bad, "", "")) << bad;
}

TEST(Proxy, UrlCarriesCredentialsOnlyWhenBothAreSet) {
  EXPECT_EQ(NewProxy("http://10.0.0.5:3128", "", "")->GetURL(), "http://10.0.0.5:3128");
  EXPECT_EQ(NewProxy("http://10.0.0.5:3128", "bob", "")->GetURL(), "http://10.0.0.5:3128");
  EXPECT_EQ(NewProxy("http://10.0.0.5:3128", "", "pw")->GetURL(), "http://10.0.0.5:3128");
  EXPECT_EQ(NewProxy("http://h:1/p", "b@b:x", "p@ss:w/rd%")->GetURL(), "http://b%40b%3Ax:p%40ss:w%2Frd%25@h:1/p");
  EXPECT_EQ(NewProxy("http://h:1", "bob", "s3cret")->LogText().find("s3cret"), std::string::npos);
}

TEST(LoadFromEnv, NeedsTheUrlVariable) {
  auto p = LoadFromEnv(envOf({{"VEK_PROXY_URL", "http://10.0.0.5:3128"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Hostname, "10.0.0.5");
  EXPECT_EQ(p->Username, "");
  auto missing = LoadFromEnv(envOf({{"VEK_PROXY_USERNAME", "bob"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::reasonAndError(&missing.error()), "ProxyEnvVarsNotFound");
  EXPECT_EQ(missing.error().Text(), "VEK_PROXY_URL not found: can not load non-existing env variable");
}

TEST(MaskedURL, HidesThePasswordOfTheUserInformation) {
  struct Case {
    const char *url, *want;
  } cases[] = {
      {"http://u:secret@h:99999", "http://u:***@h:99999"},
      {"http://u:p@ss:w@h:1/path@x", "http://u:***@h:1/path@x"},
      {"http://token@h:1", "http://***@h:1"},
      {"u:secret@h:3128", "u:***@h:3128"},
      {"http://h:3128/a@b", "http://h:3128/a@b"},
      {"http://h:3128", "http://h:3128"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace vek::service
