// The puller's registry credentials.

#include "vek/runtime/puller.hpp"

#include <gtest/gtest.h>

#include "vek/base/text.hpp"

namespace vek::runtime {
namespace {

TEST(Puller, RegistryCredentialsGoInTheURLSafeAlphabet) {
  auto creds =
      RegistryCredentials::FromEnv(base::Env(std::map<std::string, std::string>{{"VEK_REGISTRY_PASSWORD", "k3y"}}));
  EXPECT_EQ(creds.Username, "vek-service");
  EXPECT_EQ(creds.AuthHeader(), base::Base64URL(R"({"username":"vek-service","password":"k3y"})"));
  // A password that is not UTF-8 is replaced in the header, never thrown on.
  EXPECT_NO_THROW(RegistryCredentials({"u", "\xff\xfe"}).AuthHeader());
}

}  // namespace
}  // namespace vek::runtime
