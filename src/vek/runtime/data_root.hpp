#pragma once
// Where the engine keeps its images and how much room is left there.

#include <cstdint>
#include <expected>
#include <string>

#include "vek/base/error.hpp"
#include "vek/runtime/engine_api.hpp"

namespace vek::runtime {

// The engine's data root (DockerRootDir of GET /info), "/var/lib/docker" by default.
std::expected<std::string, base::Error> EngineDataRoot(const EngineAPI& client, Deadline deadline);

// Bytes an unprivileged writer may still use on the filesystem that holds `path`.
std::expected<std::uint64_t, base::Error> FreeBytes(const std::string& path);

}  // namespace vek::runtime
