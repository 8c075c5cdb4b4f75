#pragma once
// A bundle's folder, read without following a link: what is checked is what is loaded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vek/base/fd.hpp"

namespace vek::actions {

// The most a bundle's small files (its manifest, its signature) may hold.
inline constexpr std::uint64_t kBundleTextLimit = std::uint64_t{16} << 20;

class BundleFolder {
 public:
  // The folder itself (no link) and every entry of it (no link either); the error says why not.
  std::expected<void, std::string> Open(const std::filesystem::path& dir);
  // A folder of this one (`name` a plain name), opened as Open opens a folder.
  std::expected<BundleFolder, std::string> Folder(const std::string& name) const;
  // A regular file of the folder of at most `limit` bytes, never through a link and never
  // waiting on a FIFO or a device: looked at first, opened without blocking, looked at again.
  std::expected<base::Fd, std::string> OpenFile(const std::string& name, std::uint64_t limit) const;
  // A small file of the folder, whole (at most kBundleTextLimit); none when `optional` and it is
  // not there.
  std::expected<std::optional<std::string>, std::string> ReadText(const std::string& name, bool optional) const;

 private:
  std::expected<void, std::string> checkEntries() const;  // none of its entries is a link
  base::Fd folder_;
};

}  // namespace vek::actions
