#pragma once
// The file an operator sends to support: the checkpoint's status and the host's checks, host
// facts, the engine's information, every container's record and last lines, the installer's
// log, the cache and the rendered files, packed in one gzip'd tar of mode 0600, with every
// secret the installer knows removed by value wherever it appears.

#include <expected>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/error.hpp"

namespace vek::actions {

// One file of the support archive.
struct ArchiveFile {
  std::string Name;  // its path inside the archive
  std::string Content;
};

// Every secret by value: the installer's known secrets (Installer::KnownSecrets).
std::vector<std::string> SecretsToRemove(Installer& installer);

// `text` with each of `secrets`, in every form it may be written in, replaced by "***"
// (base::MaskEach).
std::string RemoveSecrets(std::string text, const std::vector<std::string>& secrets);

// What the archive holds, gathered now (nothing is redacted yet).
std::vector<ArchiveFile> GatherSupportFiles(Installer& installer);

// Writes the files, each with the secrets removed, into a gzip'd tar at `path` (mode 0600, a
// file there already is refused). Gives the names written, in order.
std::expected<std::vector<std::string>, base::Error> WriteSupportArchive(const std::string& path,
                                                                         const std::vector<ArchiveFile>& files,
                                                                         const std::vector<std::string>& secrets);

}  // namespace vek::actions
