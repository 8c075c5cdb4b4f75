#pragma once
// BLAKE2b (RFC 7693) with any digest length from 1 to 64 bytes, unkeyed: minisign's secret key
// checksum is BLAKE2b-256, which OpenSSL 3.0 does not offer (only BLAKE2b-512).

#include <cstdint>
#include <string_view>
#include <vector>

namespace vek::base {

// The BLAKE2b digest of `data`, `length` bytes long (1 to 64).
std::vector<std::uint8_t> Blake2b(std::string_view data, std::size_t length);

}  // namespace vek::base
