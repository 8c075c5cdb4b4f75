#pragma once
// The root-user test.

#include "vek/base/env.hpp"

namespace vek::base {

// True when VEK_INSTALLER_MODE is exactly "local" or the current user's name is "root";
// a user that cannot be looked up counts as not root.
bool CheckUser(const Env& env);

}  // namespace vek::base
