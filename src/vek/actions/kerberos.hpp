#pragma once
// Giving the browser and JMeter agents a Kerberos client configuration: the operator's file and
// the host's /etc/krb5.conf.d copied into the application folder, mounted into those services,
// which compose then re-creates.

#include <expected>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "vek/actions/installer.hpp"
#include "vek/actions/plan.hpp"
#include "vek/actions/redeploy.hpp"

namespace vek::actions {

// The host's own Kerberos snippets.
inline constexpr const char* kKerberosFolder = "/etc/krb5.conf.d";

struct UpdateKerberos {
  Installer& installer;
  std::string File;  // --file
  std::mutex Lock;   // declared; no operation takes it

  deploy::Values Values;  // the stored values, the operator's laid over them
  WaitOptions Wait;       // the wait for the services after compose
  WaitWatcher Watcher;
  void InitUpdate(const deploy::Values& values);
  // The redeploy with the krb5 mounts, with nothing to go back to (the services whose mounts
  // changed are made anew), which Run carries out once the copies are written and MakePlan shows.
  Redeployment redeployment() const {
    Redeployment redeployment{Values, {true, ""}, Wait, Watcher};
    redeployment.Engine = PendingEngineSettings(installer);
    return redeployment;
  }
  Applied Run(std::ostream& out);
  // What Run would do with File: the services re-created with the krb5 mounts, the copy written.
  std::expected<Plan, base::Error> MakePlan();
  std::expected<void, base::Error> saveKerberosFile(const std::string& data);
  // A depth-first copy of `folder` below the application folder, "/etc" taken out of the path.
  std::expected<void, base::Error> saveKerberosFolder(const std::string& folder);
};

inline std::unique_ptr<UpdateKerberos> NewUpdateKerberos(Installer& installer) {
  return std::make_unique<UpdateKerberos>(installer);
}

}  // namespace vek::actions
