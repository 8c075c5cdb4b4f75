#include "vek/cmd/proxy_input.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/pipe.hpp"
#include "vek/base/text.hpp"

namespace vek::cmd {
namespace {

base::Env envOf(std::map<std::string, std::string> vars) { return base::Env(std::move(vars)); }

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

// A refused URL is quoted in the error, which reaches the screen and the log: never its password.
TEST_F(InputTest, RefusedUrlsNeverShowTheirPassword) {
  for (const char* url :
       {"http://u:secret@h:99999", "ftp://u:secret@h:3128", "http://u:secret@[::1:3128", "http://u:secret@h:12ab",
        "http://u:secret@h\x01:1", "http://u:secret@:3128", "http://secret@h:99999", "u:secret@h:3128"}) {
    auto refused = ProceedProxyInput("env", "", "", "", *ui, envOf({{"VEK_PROXY_URL", url}}));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().Text().find("secret"), std::string::npos) << refused.error().Text();
    EXPECT_NE(refused.error().Text().find("***"), std::string::npos) << refused.error().Text();
  }
}

}  // namespace
}  // namespace vek::cmd
