/*
 * Independent one-shot probes of the operating system, sharing no state. Memory and routes are
 * parsed from /proc, names go through the resolver, a port is tested by trying to bind it, and the
 * clock is compared with a parsed date.
 */
#include "vek/base/host_probes.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace vek::base {

std::uint64_t MemoryTotal() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Reads three fields at a time, which suits lines such as "MemTotal: 16384 kB"; the value is in
  // KiB, so that one returns 16777216.
  while (meminfo >> key >> kib >> unit)
    if (key == "MemTotal:") return kib * 1024;
  return 0;
}

std::vector<std::pair<std::string, std::string>> IPv4Routes() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream table("/proc/net/route");
  std::string line;
  std::getline(table, line);  // headings
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    std::uint32_t d = static_cast<std::uint32_t>(std::stoul(dest, nullptr, 16));
    std::uint32_t m = static_cast<std::uint32_t>(std::stoul(mask, nullptr, 16));
    // An empty mask marks a default route.
    if (m == 0) continue;
    char text[INET_ADDRSTRLEN];
    in_addr address{d};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    out.emplace_back(fmt::format("{}/{}", text, __builtin_popcount(m)), iface);
  }
  return out;
}

std::expected<std::string, Error> ResolveName(const std::string& host) {
  addrinfo hints{};
  // Fixing one socket type keeps the resolver from listing each address once per type. The family
  // stays open, so the first result may be IPv4 or IPv6.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(Error(::gai_strerror(rc)));
  char address[INET6_ADDRSTRLEN] = "";
  if (found->ai_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, address, sizeof address);
  else if (found->ai_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, address, sizeof address);
  ::freeaddrinfo(found);
  return std::string(address);
}

bool PortTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only EADDRINUSE counts: with no socket, or a bind refused for lack of rights, the port is
  // reported as not taken. errno is read before close can change it.
  bool taken = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  if (fd >= 0) ::close(fd);
  return taken;
}

std::optional<long long> ClockSkew(const std::string& dateHeader) {
  std::tm tm{};
  std::istringstream in(dateHeader);
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return std::nullopt;
  // timegm reads the fields as UTC, whatever the host's zone. With a header of 12:00:00 and a host
  // at 12:00:05 the result is 5.
  std::time_t theirs = ::timegm(&tm);
  return static_cast<long long>(std::time(nullptr) - theirs);
}

}  // namespace vek::base
