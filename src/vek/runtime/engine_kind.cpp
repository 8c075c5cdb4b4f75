/*
 * Maps an engine kind to its lower-case word and back; matching is exact, so "Swarm" is no kind.
 */
#include "vek/runtime/engine_kind.hpp"

namespace vek::runtime {

const char* EngineName(EngineKind kind) { return kind == EngineKind::Swarm ? "swarm" : "docker"; }

std::optional<EngineKind> ParseEngineKind(std::string_view name) {
  if (name == "docker") return EngineKind::Docker;
  if (name == "swarm") return EngineKind::Swarm;
  return std::nullopt;
}

}  // namespace vek::runtime
