// In-process costs of the installer: rendering the default bundle, `--set` parsing, and the
// cache's read and write. Run by scripts/bench; figures are printed, never asserted.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "vek/actions/rendering.hpp"
#include "vek/actions/station_values.hpp"
#include "vek/deploy/application.hpp"
#include "vek/deploy/compose_document.hpp"
#include "vek/deploy/merge.hpp"
#include "vek/deploy/set_parser.hpp"
#include "vek/deploy/values.hpp"
#include "vek/state/cache.hpp"

namespace {

using namespace vek;

base::Host benchHost() {
  base::Host host;
  host.Hostname = "bench";
  host.Kernel = "Linux";
  host.KernelFullVersion = "6.1.0-18-amd64";
  host.KernelVersion = "6.1.0";
  host.NumberOfCores = 8;
  return host;
}

// The .env file of the bundle, rendered by the installer's own code.
std::string renderEnv(const deploy::Application& app) {
  std::ostringstream out;
  return actions::RenderEnvFile(app, out).value_or("");
}

// The whole rendering of an update from the built-in bundle: values merged with the
// operator's, adjusted for the station, the compose document post-processed, .env rendered and
// the final values written as YAML.
void RenderDefaultBundle(benchmark::State& state) {
  deploy::Application bundle = deploy::NewApp();
  deploy::Values operatorValues = deploy::EmptyTable();
  if (!deploy::ParseInto("vave.scheduler.timezone=UTC,cbot.replicas=4", operatorValues)) state.SkipWithError("--set");
  state::Cache record = state::InitCache();
  base::Host host = benchHost();
  for (auto _ : state) {
    deploy::Application app = bundle;
    app.Values = deploy::CoalesceValues(bundle.Values, operatorValues).value_or(bundle.Values);
    actions::ModifyDefaultValues(app.Values, host, record, "/opt/vek", false);
    auto compose = deploy::ModifyCompose(app.Values, app.Compose, "10.77.0.2", "vek-checkpoint", false);
    std::string env = renderEnv(app);
    auto yaml = deploy::ToYAML(app.Values);
    benchmark::DoNotOptimize(compose);
    benchmark::DoNotOptimize(env);
    benchmark::DoNotOptimize(yaml);
  }
}
BENCHMARK(RenderDefaultBundle)->Unit(benchmark::kMicrosecond);

// The parts of the rendering one by one.
void ModifyComposeOnly(benchmark::State& state) {
  deploy::Application app = deploy::NewApp();
  actions::ModifyDefaultValues(app.Values, benchHost(), state::InitCache(), "/opt/vek", false);
  for (auto _ : state) benchmark::DoNotOptimize(deploy::ModifyCompose(app.Values, app.Compose, "10.77.0.2", "", false));
}
BENCHMARK(ModifyComposeOnly)->Unit(benchmark::kMicrosecond);

void EnvTemplateOnly(benchmark::State& state) {
  deploy::Application app = deploy::NewApp();
  for (auto _ : state) benchmark::DoNotOptimize(renderEnv(app));
}
BENCHMARK(EnvTemplateOnly)->Unit(benchmark::kMicrosecond);

void ValuesToYAML(benchmark::State& state) {
  deploy::Application app = deploy::NewApp();
  for (auto _ : state) benchmark::DoNotOptimize(deploy::ToYAML(app.Values));
}
BENCHMARK(ValuesToYAML)->Unit(benchmark::kMicrosecond);

void LoadBundleValues(benchmark::State& state) {
  for (auto _ : state) {
    deploy::Application app;
    benchmark::DoNotOptimize(app.LoadValues());
  }
}
BENCHMARK(LoadBundleValues)->Unit(benchmark::kMicrosecond);

// A typical operator line and a long one of many assignments.
void SetParser(benchmark::State& state) {
  std::string expression = "vave.scheduler.timezone=UTC,cbot.replicas=4,nginx.ports[0]=8080,a.b.c.d={x,y,z}";
  for (int i = 0; i < state.range(0); ++i) expression += ",k" + std::to_string(i) + ".v=" + std::to_string(i);
  for (auto _ : state) {
    deploy::Values values = deploy::EmptyTable();
    benchmark::DoNotOptimize(deploy::ParseInto(expression, values));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expression.size()));
}
BENCHMARK(SetParser)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The cache with the final values of an installation, written and read back through the file.
void CacheWriteRead(benchmark::State& state) {
  char pattern[] = "/tmp/vek-bench-XXXXXX";
  std::string folder = ::mkdtemp(pattern);
  auto driver = state::NewFileDriver(folder, "cache.json");
  if (!driver) {
    state.SkipWithError("cache folder");
    return;
  }
  state::Storage storage = state::Init(std::move(*driver));
  state::Cache record = state::InitCache();
  record.TunnelID = "tunnel";
  record.Secret = "secret";
  deploy::Application app = deploy::NewApp();
  record.SetValues(std::make_shared<deploy::Values>(app.Values));
  record.UpdateAgents(app.Values);
  for (auto _ : state) {
    if (!storage.Write(record)) state.SkipWithError("write");
    benchmark::DoNotOptimize(storage.Get());
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(CacheWriteRead)->Unit(benchmark::kMicrosecond);

// The compose document alone: the template read, written back, and read as JSON.
void ComposeParse(benchmark::State& state) {
  auto app = deploy::NewApp();
  for (auto _ : state) benchmark::DoNotOptimize(deploy::ParseYAML(app.Compose));
}
BENCHMARK(ComposeParse)->Unit(benchmark::kMicrosecond);

void ComposeEmit(benchmark::State& state) {
  auto app = deploy::NewApp();
  auto doc = *deploy::ParseYAML(app.Compose);
  for (auto _ : state) benchmark::DoNotOptimize(deploy::ToYAML(doc));
}
BENCHMARK(ComposeEmit)->Unit(benchmark::kMicrosecond);

void ComposeJSON(benchmark::State& state) {
  auto app = deploy::NewApp();
  auto text = deploy::ToJSON(*deploy::ParseYAML(app.Compose));
  for (auto _ : state) benchmark::DoNotOptimize(deploy::ParseJSON(text));
}
BENCHMARK(ComposeJSON)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
