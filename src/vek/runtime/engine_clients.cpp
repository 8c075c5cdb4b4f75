// The clients of each kind of engine, made for the one the run uses.
#include "vek/runtime/client.hpp"
#include "vek/runtime/swarm.hpp"

namespace vek::runtime {

std::expected<std::unique_ptr<IClient>, base::Error> GetClient(EngineKind engine, const base::Env& env,
                                                               std::ostream& out) {
  auto api = EngineAPI::FromEnv(env);
  if (!api) return std::unexpected(api.error());
  auto converter = std::make_shared<DockerConverter>();
  if (engine == EngineKind::Swarm) return std::make_unique<Swarm>(*api, std::move(converter), out);
  return std::make_unique<Docker>(*api, std::move(converter), out);
}

}  // namespace vek::runtime
