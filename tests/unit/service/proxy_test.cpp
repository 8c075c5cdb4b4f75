#include "vek/service/proxy.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/pipe.hpp"
#include "support/temp_dir.hpp"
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

struct InputTest : ::testing::Test {
  std::ostringstream out, err;
  testing::Pipe input;
  std::unique_ptr<terminal::basicUI> ui = terminal::NewBasicUI(
      std::make_shared<base::Context>(), nullptr, terminal::Terminal{&out, &err, input.ReadFd(), false, false});
};

TEST_F(InputTest, OptionsGivenAskNothingAndWarnAboutThePassword) {
  auto p = ProceedProxyInput("stdin", "http://10.0.0.5:3128", "  bob  ", "pw", *ui, base::Env());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Username, "bob");
  EXPECT_EQ(p->Password, "pw");
  EXPECT_EQ(out.str(),
            " * Using flag --proxy-password via the CLI with password is insecure. If your proxy settings contain "
            "password, use env variables.\n\n");
}

TEST_F(InputTest, PromptsForWhatIsMissing) {
  input.Write("http://10.0.0.5:3128\n bob \nsecret\r\n");
  auto p = ProceedProxyInput("stdin", "", "", "", *ui, base::Env());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Host, "10.0.0.5:3128");
  EXPECT_EQ(p->Username, "bob");
  EXPECT_EQ(p->Password, "secret");
  EXPECT_EQ(out.str(), "    Insert proxy URL:     Insert proxy username:     Insert proxy password: \n");
}

TEST_F(InputTest, FailuresAndTheEnvironmentConflictAfterThePrompts) {
  input.Write("\n");
  auto empty = ProceedProxyInput("stdin", "", "", "", *ui, base::Env());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "proxy url is missing, please provide valid proxy URL");

  input.Write("bob\npw\n");
  auto conflict = ProceedProxyInput("stdin", "http://h:1", "", "", *ui, envOf({{"VEK_PROXY_PASSWORD", ""}}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(base::reasonAndError(&conflict.error()), "ProxyEnvVarsFound");
  EXPECT_NE(out.str().find("Insert proxy password:"), std::string::npos);

  auto wrong = ProceedProxyInput("Env", "", "", "", *ui, base::Env());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "ERROR wrong selection for proxy input");
  EXPECT_TRUE(ProceedProxyInput("env", "", "", "", *ui, envOf({{"VEK_PROXY_URL", "http://h:1"}})));
}

// What would point the engine at nothing is refused when it is given, showing the form wanted.
TEST_F(InputTest, UnusableProxyUrlsAreRefusedAtInput) {
  struct Case {
    std::string url, why;
  } cases[] = {
      {"proxy.example:3128", "the scheme must be http or https"},
      {"socks5://proxy.example:1080", "the scheme must be http or https"},
      {"http://:3128", "the host is missing"},
      {"http:///path", "the host is missing"},
      {"http://proxy.example:0", "the port must be between 1 and 65535"},
      {"http://proxy.example:65536", "the port must be between 1 and 65535"},
      {"http://proxy.example:12345678901234567890123", "the port must be between 1 and 65535"},
      {"http://pro\xffxy:3128", "the host is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"stdin", "env"}) {
      auto p = std::string(mode) == "env" ? ProceedProxyInput("env", "", "", "", *ui, envOf({{"VEK_PROXY_URL", c.url}}))
                                          : ProceedProxyInput("stdin", c.url, "bob", "pw", *ui, base::Env());
      ASSERT_FALSE(p) << c.url;
      EXPECT_EQ(p.error().Text(), "proxy URL " + base::Quote(c.url) + " cannot be used: " + c.why +
                                      " (expected the form http://host:port)");
    }
  }
  EXPECT_TRUE(ProceedProxyInput("stdin", "https://[::1]:65535", "bob", "pw", *ui, base::Env()));
  EXPECT_TRUE(ProceedProxyInput("stdin", "http://proxy.example", "bob", "pw", *ui, base::Env()));
}

TEST(GetHTTPProxy, ReadsTheDropInLine) {
  testing::TempDir dir;
  testing::WriteFile(dir / "http-proxy.conf",
                     "[Service]\nEnvironment=HTTP_PROXY=http://u:p%%40ss@10.0.0.5:3128\nEnvironment=HTTPS_PROXY=x\n");
  EXPECT_EQ(GetHTTPProxy((dir / "http-proxy.conf").string()), "http://u:p%40ss@10.0.0.5:3128");
  testing::WriteFile(dir / "other.conf", "[Service]\n");
  EXPECT_EQ(GetHTTPProxy((dir / "other.conf").string()), "");
  EXPECT_EQ(GetHTTPProxy((dir / "missing.conf").string()), "");
}

}  // namespace
}  // namespace vek::service
