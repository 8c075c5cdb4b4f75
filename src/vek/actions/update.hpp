#pragma once
// The actions on an existing installation: Update re-renders from the stored values and the
// operator's new ones, pulls and re-runs compose; Start re-renders and re-runs compose; Stop
// stops and removes the checkpoint's containers.

#include <expected>
#include <mutex>
#include <ostream>

#include "vek/actions/installer.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::actions {

// The cached values tree (when there is one) replaces the bundle's, then the operator's
// values are laid over it.
void InitUpdate(Installer& installer, const deploy::Values& values);

struct Update {
  Installer& installer;
  std::mutex Lock;  // declared; no operation takes it

  void InitUpdate(const deploy::Values& values) { actions::InitUpdate(installer, values); }
  std::expected<void, base::Error> DownloadImages(const runtime::PullOptions& options);
  std::expected<void, base::Error> Run(std::ostream& out);
  // Stores the merged values in the cache.
  std::expected<void, base::Error> SaveCache();
};

struct Start {
  Installer& installer;
  std::mutex Lock;

  void InitUpdate(const deploy::Values& values) { actions::InitUpdate(installer, values); }
  std::expected<void, base::Error> Run(const deploy::Values& values, std::ostream& out);
};

struct Stop {
  Installer& installer;
  std::mutex Lock;

  std::expected<void, base::Error> StopServices();
};

inline std::unique_ptr<Update> NewUpdate(Installer& i) { return std::make_unique<Update>(i); }
inline std::unique_ptr<Start> NewStart(Installer& i) { return std::make_unique<Start>(i); }
inline std::unique_ptr<Stop> NewStop(Installer& i) { return std::make_unique<Stop>(i); }

}  // namespace vek::actions
