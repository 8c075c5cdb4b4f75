#pragma once
// Removing an installation: the checkpoint's containers, the engine's proxy drop-in and the
// installer's folders; with RemoveAll also the labelled volumes, the application folder, the
// images and the network. An enrolled station tells the service it is gone.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/actions/plan.hpp"
#include "vek/runtime/daemon.hpp"

namespace vek::actions {

// What uninstall decides from the host as it is, before it removes anything: its plan shows it
// and its run carries it out.
struct UninstallDecisions {
  std::string NoticeToken;               // the uninstall notice's token; "": no notice
  runtime::ProxyFilesChange ProxyFiles;  // the engine's proxy files there, removed
  // --prune: the checkpoint's images the engine has, and the network (decided while the
  // checkpoint's containers are there to tell them from others'); a network that cannot be read
  // stays, with why.
  std::vector<std::string> Images;
  std::optional<NetworkDecision> Network;
  std::optional<base::Error> NetworkUnread;
};

struct Uninstall {
  Installer& installer;
  std::mutex Lock;         // declared; no operation takes it
  bool RemoveAll = false;  // --prune
  bool NoNotice = false;   // --no-notice: without --token, the service is not told

  // What could not be removed, one line each, with the reason; filled by Run.
  std::vector<std::string> Left;
  // The uninstall notice failed: the station may still be registered.
  std::optional<base::Error> NoticeFailed;
  std::vector<std::string> Notices;  // what was done otherwise than asked, and why

  std::expected<void, base::Error> StopServices();
  // Removes what it can and goes on past every failure, each kept in Left (images that cannot
  // be removed are also named on `out`); then, for an enrolled station with a token, sends the
  // uninstall notice (its failure in NoticeFailed), with --token's token or else, unless
  // NoNotice, the station token that the install recorded. A removed drop-in is followed by a reload
  // of the service manager.
  void Run(std::ostream& out);
  // The token the uninstall notice goes with: --token's, else (unless NoNotice) the station
  // token of an enrolled install; "" for none (a public checkpoint tells no service).
  std::string NoticeToken() const;
  // Where the run and its plan begin.
  UninstallDecisions Prepare() const;
  // What Run would do.
  std::expected<Plan, base::Error> MakePlan() const;
  // The steps of `decided`, as the plan shows them and the run logs them.
  void planDecisions(const UninstallDecisions& decided, Plan& plan) const;
  // Carries out `decided`, as Run.
  void Remove(const UninstallDecisions& decided, std::ostream& out);
  void removePruned(const UninstallDecisions& decided, std::ostream& out);
  void removeFolders();
  std::expected<void, base::Error> removeAppFolder();
  // Something that stays on the host, logged and kept in Left with why.
  void leave(const std::string& what, const std::string& why);
  // Carries out --prune's decision on the network (made before the containers went): removed,
  // or kept with its reason in Left.
  void removeNetwork(const NetworkDecision& network);
  // The uninstall notice; 204 is success.
  std::expected<void, base::Error> EndInstall();
};

inline std::unique_ptr<Uninstall> NewUninstall(Installer& installer) { return std::make_unique<Uninstall>(installer); }

}  // namespace vek::actions
