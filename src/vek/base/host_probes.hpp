#pragma once
// What `check` asks of the operating system itself, besides the engine and the service: the
// memory, the IPv4 routes, name lookups, whether a port is taken, and the clock against an
// HTTP Date header.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vek/base/error.hpp"

namespace vek::base {

// The host's memory in bytes (MemTotal of /proc/meminfo); 0 when it cannot be read.
std::uint64_t MemoryTotal();

// The IPv4 routes of the host as CIDRs with their interfaces ("172.17.0.0/16", "docker0"), the
// default route left out.
std::vector<std::pair<std::string, std::string>> IPv4Routes();

// The first address a name resolves to; the resolver's own words when it does not.
std::expected<std::string, Error> ResolveName(const std::string& host);

// Whether a listener holds the TCP port on every IPv4 address (binding it fails as in use).
bool PortTaken(int port);

// The seconds this host's clock is ahead of the one of an HTTP Date header (negative: behind);
// nothing when the header does not read.
std::optional<long long> ClockSkew(const std::string& dateHeader);

}  // namespace vek::base
