#pragma once
// Writing the final values of an installation (and in installer mode the rendered deployment
// files) into a folder of the operator's choice, without touching the running checkpoint.

#include <expected>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "vek/actions/installer.hpp"

namespace vek::actions {

struct Export {
  Installer& installer;
  std::mutex Lock;                    // declared; no operation takes it
  std::string OutputFolder = "/tmp";  // --output

  // The stored values with the operator's laid over them, as for an update.
  deploy::Values Values;  // the stored values, the operator's laid over them
  void InitExport(const deploy::Values& values);
  // Installer mode (VEK_INSTALLER_MODE present, whatever its value) writes the rendered files too.
  std::expected<void, base::Error> Run(std::ostream& out);
  // Each file is a new one renamed into place (never through a link someone planted); .env
  // and values.yaml are 0600. A failed write is the error, naming the file.
  std::expected<void, base::Error> exportTemplate(bool all, std::ostream& out);
  // The values tree as YAML, keys sorted.
  std::expected<std::string, base::Error> getValuesAsString() const;
};

inline std::unique_ptr<Export> NewExport(Installer& installer) { return std::make_unique<Export>(installer); }

}  // namespace vek::actions
