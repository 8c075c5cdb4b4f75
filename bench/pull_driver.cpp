// Pulls the given references with the installer's own puller (three at a time), so that
// scripts/bench can time it against `docker compose pull` and `docker pull`. The registry
// login comes from VEK_REGISTRY_USERNAME and VEK_REGISTRY_PASSWORD, as for the installer.
//
//   vek-bench-pull REFERENCE...

#include <iostream>
#include <string>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/runtime/engine_api.hpp"
#include "vek/runtime/puller.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> refs(argv + 1, argv + argc);
  vek::base::Env env = vek::base::Env::FromProcess();
  auto engine = vek::runtime::EngineAPI::FromEnv(env);
  if (!engine) {
    std::cerr << engine.error().Text() << "\n";
    return 1;
  }
  vek::runtime::PullOptions options{vek::runtime::RegistryCredentials::FromEnv(env), &std::cout, false, false};
  if (auto pulled = vek::runtime::PullImagesLocally(refs, *engine, options); !pulled) {
    std::cerr << pulled.error().Text() << "\n";
    return 1;
  }
  return 0;
}
