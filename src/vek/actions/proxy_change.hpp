#pragma once
// Bringing a proxy to the checkpoint: kept in the cache and the stored values, used for the
// service's requests, handed to the engine through its drop-in (the engine restarted to take
// it); and, for an installed checkpoint, the deployment rendered again from the stored values
// and compose run again.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "vek/actions/engine_settings.hpp"
#include "vek/actions/installer.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/redeploy.hpp"
#include "vek/service/proxy.hpp"

namespace vek::actions {

// Makes `proxy` (null: none) the checkpoint's proxy, as `decision` (the engine's settings with
// it) says: written to the engine's drop-in (removed when cleared; left alone when it gives
// that proxy already), kept in the cache (a cleared one blanked in the stored values too, or
// the next start or update would bring it and its password back) and used for every later
// request to the service. The engine takes it up with ApplyEngineChanges.
std::expected<void, base::Error> ApplyProxy(Installer& installer, std::shared_ptr<service::Proxy> proxy,
                                            const EngineSettingsDecision& decision);

// The subnet the checkpoint was installed with, which the engine's NO_PROXY holds; "" when unknown.
std::string CheckpointSubnet(const Installer& installer);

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
  WaitOptions Wait;                     // the wait for the services after compose
  WaitWatcher Watcher;

  // Where the change and its plan begin: the proxy wanted (null: --rm) and the engine's settings
  // with it, decided from the host as it is. The engine's NO_PROXY goes with it: loopback,
  // localhost, the checkpoint's subnet (when known) and the operator's entries (--no-proxy, else
  // VEK_NO_PROXY), so that the engine's traffic to a local registry or mirror and to the
  // checkpoint's containers stays off the proxy; the proxy wanted takes the same list.
  std::expected<void, base::Error> Prepare(std::shared_ptr<service::Proxy> proxy);
  std::shared_ptr<service::Proxy> Wanted;
  std::optional<EngineSettingsDecision> Engine;
  // ApplyProxy as Prepare decided.
  std::expected<void, base::Error> Save();
  // The redeploy of the stored values (as start's), with nothing to go back to, which Run carries
  // out and MakePlan shows.
  Redeployment redeployment() const;
  Applied Run(std::ostream& out) { return CarryOut(installer, redeployment(), out); }
  // What Save, ApplyEngineChanges and Run would do, from Prepare.
  std::expected<Plan, base::Error> MakePlan();
};

inline std::unique_ptr<Proxy> NewProxy(Installer& installer) { return std::make_unique<Proxy>(installer); }

}  // namespace vek::actions
