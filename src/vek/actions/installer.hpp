#pragma once
// The installer context of a run: made once, empty, at start and shared by every command.

#include <string>

#include "vek/base/run_lock.hpp"

namespace vek::actions {

struct Installer {
  std::string Lang;                // the chosen language key
  base::RunLock* Lock = nullptr;   // the process's run lock, owned by the entry
};

}  // namespace vek::actions
