#pragma once
// The status as Prometheus reads it: the text exposition format (`# HELP` and `# TYPE` before
// each family, label values escaped), every name prefixed "vek_". Names, versions and states
// only: no secret, no URL and no other value of the values tree. What node_exporter's textfile
// collector publishes, written whole or not at all.

#include <cstdint>
#include <expected>
#include <string>

#include "vek/actions/status.hpp"
#include "vek/base/error.hpp"

namespace vek::actions {

inline constexpr const char* kMetricsFileName = "vek_installer.prom";

// The exposition of `report`, taken at `now` (seconds since the epoch). Services are told by
// name, one series each: the containers (or a swarm's tasks) of one service added up.
std::string StatusMetrics(const StatusReport& report, std::int64_t now);

// Writes `text` to `folder`/vek_installer.prom (mode 0644) through a temporary file in the same
// folder renamed over it, so that a reader sees the old file or the new one, never a part. The
// error names the folder.
std::expected<void, base::Error> WriteMetricsFile(const std::string& folder, const std::string& text);

}  // namespace vek::actions
