#pragma once
// Bringing a changed proxy to an installed checkpoint: the engine restarted to take the new
// drop-in, the deployment rendered again from the stored values and compose run again.

#include <expected>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "vek/actions/installer.hpp"
#include "vek/base/process.hpp"

namespace vek::actions {

struct Proxy {
  Installer& installer;
  std::mutex Lock;                      // declared; no operation takes it
  std::string ProxyInput = "stdin";     // --proxy-input
  std::string ProxyURL;                 // --proxy-url
  std::string ProxyUsername;            // --proxy-username
  std::string ProxyPassword;            // --proxy-password
  bool ProxyPasswordFromStdin = false;  // declared; nothing sets or reads it
  bool ClearProxy = false;              // --rm
  std::string DNSIP;                    // nothing sets it; the cache's address is used
  base::CommandRunner RunCommand = base::CapturedRunner(installer.ProcessEnv);  // runs systemctl

  // systemctl daemon-reload and restart docker; failures are ignored.
  std::expected<void, base::Error> RestartDockerDeamon();
  // Renders from the stored values (as start does) and runs compose with the vave profile
  // within the time limit; the rendered files go after success.
  std::expected<void, base::Error> Run(std::ostream& out);
};

inline std::unique_ptr<Proxy> NewProxy(Installer& installer) { return std::make_unique<Proxy>(installer); }

}  // namespace vek::actions
