#pragma once
// The values adjusted for this station and host before rendering: the proxy, agent counts
// that switch components off, the tunnel ID, the application folder and, for a public
// checkpoint, the nginx ports and the metrics exporter.

#include <string>

#include "vek/base/host.hpp"
#include "vek/deploy/values.hpp"
#include "vek/state/cache.hpp"

namespace vek::actions {

// Returns `val` adjusted and never fails: where the values put a non-table where a table is
// expected, that part is left alone and the fact logged at error level.
deploy::Values ModifyDefaultValues(deploy::Values val, const base::Host& host, const state::Cache& cache,
                                   const std::string& appPath, bool isPublic);

// The jmeter4 count for a host: cores times 0.7, halves away from zero.
std::int64_t jmeter4Instances(int cores);

}  // namespace vek::actions
