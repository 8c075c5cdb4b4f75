#include "vek/deploy/secrets.hpp"

#include <gtest/gtest.h>

#include "vek/base/text.hpp"
#include "vek/deploy/template.hpp"

namespace vek::deploy {
namespace {

TEST(Secrets, KeysThatNameAPasswordATokenASecretOrAKey) {
  for (const char* key :
       {"password", "PASSWORD", "proxyPassword", "db_passwd", "token", "apiToken", "tokens", "clientSecret",
        "secret_value", "key", "apiKey", "sshKEY", "ssh_key", "tls-key", "API_KEY", "APIKEY", "hotkey", "accesskey"})
    EXPECT_TRUE(IsSecretKey(key)) << key;
  for (const char* key : {"user", "host", "replicas", "monkey", "keyboard", "keepAlive", "turkey", "whiskey", "ky", ""})
    EXPECT_FALSE(IsSecretKey(key)) << key;
}

// Every value under such a key is collected by its text, the way the files write it: a token of
// digits (a number once the values are read) as digits, a list of keys item by item.
TEST(Secrets, ValuesUnderSecretKeysAtAnyDepthWhateverTheirKind) {
  Values tree = {{"global", {{"proxy", {{"password", "p\"w\\1"}, {"user", "bob"}}}}},
                 {"cbot", {{"configuration", {{"apiToken", 123456789.0}, {"enabled", true}}}}},
                 {"agents", Values::array({{{"sshKey", Values::array({"k1", "k2"})}}, {{"tokenRequired", false}}})},
                 {"plain", "nothing"}};
  std::vector<std::string> found;
  CollectSecretValues(tree, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"123456789", "k1", "k2", "p\"w\\1"}));

  Values masked = MaskSecrets(tree);
  EXPECT_EQ(masked["cbot"]["configuration"]["apiToken"], "***");
  EXPECT_EQ(masked["agents"][0]["sshKey"], "***");
  EXPECT_EQ(masked["global"]["proxy"]["user"], "bob");
}

// A secret is masked in every form it may be written in: JSON-escaped in a cache or a
// container's record, percent-encoded in a URL, Base64 in a header or a file.
TEST(Secrets, MaskedInTheFormsTextsWriteThemIn) {
  const std::string secret = "p\"w\\1 <x>&@:";
  std::string text =
      "raw=" + secret + " json=" + R"(p\"w\\1 \u003cx\u003e\u0026@:)" + " json2=" + R"(p\"w\\1 <x>&@:)" +
      " url=p%22w%5C1%20%3Cx%3E%26%40%3A lower=p%22w%5c1%20%3cx%3e%26%40%3a b64=" + base::Base64URL(secret) +
      " digits=123456789";
  std::string masked = base::MaskEach(text, {secret, "123456789"});
  EXPECT_EQ(masked, "raw=*** json=*** json2=*** url=*** lower=*** b64=*** digits=***");
  // Short secrets are not looked for in Base64, where they would be a few common letters.
  EXPECT_EQ(base::MaskEach("YWJj abc", {"abc"}), "YWJj ***");
  // As the env file writes a value with a quote (double quotes, \$) and compose writes "$".
  EXPECT_EQ(base::MaskEach(R"(P="it's\$x\\y" C=it's$$x\y)", {"it's$x\\y"}), "P=\"***\" C=***");
  auto quoted = QuoteEnvValue("it's$x");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(base::MaskEach("PROXY=" + *quoted, {"it's$x"}), "PROXY=\"***\"");
}

// An env file's line is masked by its key too, whatever the value's form: a secret the program
// has not been told of stays hidden.
TEST(Secrets, EnvLinesUnderSecretKeysAreMasked) {
  EXPECT_EQ(MaskSecretEnvLines("A=1\nPROXY_PASSWORD=\"it's\\$x\"\nEXPORTER_TOKEN=abc\nEMPTY_TOKEN=\n# TOKEN=x\nB\n"),
            "A=1\nPROXY_PASSWORD=***\nEXPORTER_TOKEN=***\nEMPTY_TOKEN=\n# TOKEN=x\nB\n");
  EXPECT_EQ(MaskSecretEnvLines("HOST=x\nKEY=v"), "HOST=x\nKEY=***");
}

}  // namespace
}  // namespace vek::deploy
