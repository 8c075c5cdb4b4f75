/*
 * Answers two questions about the engine's storage: which directory it uses, read from the
 * engine's own /info, and how much room a path has. FreeBytes asks the machine this code runs on,
 * so a root from EngineDataRoot can be measured only where that path is visible locally.
 */
#include "vek/runtime/data_root.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "vek/runtime/engine_answer.hpp"

namespace vek::runtime {

std::expected<std::string, base::Error> EngineDataRoot(const EngineAPI& client, Deadline deadline) {
  auto answer = GetAnswer(client, "/info", {}, deadline, nlohmann::json::value_t::object);
  if (!answer) return std::unexpected(answer.error());
  auto root = answer->Optional(answer->Root(), "DockerRootDir", nlohmann::json::value_t::string);
  if (!root) return std::unexpected(root.error());
  // Optional gives nullptr for a missing or null field, so the pointer is tested before it is
  // read.
  if (!*root || (*root)->get<std::string>().empty())
    return std::unexpected(base::Error("the engine does not say where its data root is"));
  return (*root)->get<std::string>();
}

std::expected<std::uint64_t, base::Error> FreeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0)
    return std::unexpected(base::Error(fmt::format("statvfs {}: {}", path, std::strerror(errno))));
  // f_bavail counts units of f_frsize: 1000 units of 4096 give 4096000 bytes. The cast comes first
  // so that the product is 64 bits wide.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace vek::runtime
