/*
 * Accepts the real user ID's account by its name or by the mode variable, once its passwd entry is
 * found; the strings live in `buf`.
 */
#include "vek/base/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vek::base {

bool CheckUser(const Env& env) {
  auto mode = env.Lookup("VEK_INSTALLER_MODE");
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  return (mode && *mode == "local") || std::string(found->pw_name) == "root";
}

}  // namespace vek::base
