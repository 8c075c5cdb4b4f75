#pragma once
// Removing an installation: the checkpoint's containers, the engine's proxy drop-in and the
// installer's folders; with RemoveAll also the labelled volumes, the application folder, the
// images and the network. An enrolled station tells the service it is gone.

#include <expected>
#include <memory>
#include <mutex>
#include <ostream>

#include "vek/actions/installer.hpp"

namespace vek::actions {

struct Uninstall {
  Installer& installer;
  std::mutex Lock;         // declared; no operation takes it
  bool RemoveAll = false;  // --prune

  void StopServices();
  // Goes on past every failure but the network's removal, whose error it returns. Images that
  // cannot be removed are named on `out`.
  std::expected<void, base::Error> Run(std::ostream& out);
  void removeFolders();
  std::expected<void, base::Error> removeAppFolder();
  // The uninstall notice; 204 is success.
  std::expected<void, base::Error> EndInstall();
};

inline std::unique_ptr<Uninstall> NewUninstall(Installer& installer) { return std::make_unique<Uninstall>(installer); }

}  // namespace vek::actions
