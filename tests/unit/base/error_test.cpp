/*
 * Checks how the specific error types become text and how their details are found again.
 * InstallerError, ComandError and DockerError values convert to the general Error, whose Text is
 * what gets compared; reasonAndError and CustomError go the other way and dig the reason, or the
 * key with its arguments, out of an Error.
 */
#include "vek/base/error.hpp"

#include <gtest/gtest.h>

namespace vek::base {
namespace {

TEST(InstallerError, TextIsTheKeyAndErrorWithArgsAppendsWithoutChangingTheError) {
  // The first argument shows up in neither the text nor the arguments checked here; the second is
  // the key, and the rest are kept in order.
  InstallerError e = NewInstallerError("Docker is not running", "dockerIsNotRunning", "1.40", 41);
  EXPECT_EQ(Error(e).Text(), "dockerIsNotRunning");
  auto [key, args] = e.ErrorWithArgs("extra");
  EXPECT_EQ(key, "dockerIsNotRunning");
  EXPECT_EQ(args, (std::vector<Arg>{"1.40", 41, "extra"}));
  // Still two arguments, so the call above added "extra" to a copy.
  EXPECT_EQ(e.ErrorWithArgs().second.size(), 2u);
}

TEST(ComandError, ConstructorsFillMessageAndReason) {
  struct Case {
    ComandError error;
    const char* message;
    const char* reason;
  } cases[] = {
      {NewProxyEnvNotFound("VEK_PROXY_URL", "can not load non-existing env variable"),
       "VEK_PROXY_URL not found: can not load non-existing env variable", "ProxyEnvVarsNotFound"},
      {NewProxyEnvFound("Proxy env vars", "remove them"), "Proxy env vars found: remove them", "ProxyEnvVarsFound"},
      {NewCanNotCreateFolder("/x", "denied"), "Can not create folder /x. Reason: denied", "CanNotCreateFolder"},
      {NewGenericError("Docker daemon", "down"), "Error occurred for resource Docker daemon. Reason: down",
       "GenericError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error(c.error).Text(), c.message);
    EXPECT_EQ(c.error.Status().Status, "Failure");
    EXPECT_EQ(c.error.Status().Reason, c.reason);
  }
}

TEST(ReasonAndError, FindsTheStatusAnywhereAlongTheChain) {
  // The status sits two wraps deep, and each wrap puts its own words and a colon in front of the
  // text.
  Error wrapped = Error::Wrap("proxy input", Error::Wrap("console", NewProxyEnvFound("Proxy env vars", "x")));
  EXPECT_EQ(reasonAndError(&wrapped), "ProxyEnvVarsFound");
  EXPECT_EQ(wrapped.Text(), "proxy input: console: Proxy env vars found: x");
  Error plain("nothing here");
  EXPECT_EQ(reasonAndError(&plain), "");
  // Null is allowed and gives the same empty reason as an error without a status.
  EXPECT_EQ(reasonAndError(nullptr), "");
}

TEST(CustomError, InstallerErrorsGiveKeyAndArgumentsOthersTheirText) {
  auto [key, args] = CustomError(NewInstallerError("n", "kernelType", "x"));
  EXPECT_EQ(key, "kernelType");
  EXPECT_EQ(args, std::vector<Arg>{"x"});
  // An error without a key returns its text in the key's place, with no arguments.
  auto [text, none] = CustomError(Error("plain failure"));
  EXPECT_EQ(text, "plain failure");
  EXPECT_TRUE(none.empty());
}

TEST(DockerError, TextHasCauseThenOutput) {
  EXPECT_EQ(Error(NewDockerError("boom\n", Error("exit status 1"))).Text(),
            "Error message: exit status 1, Output: boom\n");
  // The output label stays even when there is no output.
  EXPECT_EQ(Error(NewDockerError("", Error("exit status 2"))).Text(), "Error message: exit status 2, Output: ");
}

}  // namespace
}  // namespace vek::base
