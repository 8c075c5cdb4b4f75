// The engine's answers about a stack on a swarm (GET /services and GET /tasks) read as the
// containers the wait and status look at, as what keeps a deploy from being done and as the
// services' definitions: never a crash, whatever kinds the members have, and never a list
// longer than the answer allows.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vek/runtime/swarm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = nlohmann::json::parse(text, nullptr, false);
  if (!answer.is_object()) return 0;
  static const nlohmann::json none = nlohmann::json::array();
  const auto& services = answer.contains("services") ? answer["services"] : none;
  const auto& tasks = answer.contains("tasks") ? answer["tasks"] : none;
  auto read = vek::runtime::ReadStackTasks(services, tasks, {{"node-1", "manager-host"}});
  // Every container read names a task of the answer.
  for (const auto& one : read)
    if (!one.Id.empty() && (!tasks.is_array() || tasks.empty())) std::abort();
  // What keeps a deploy from being done: at most a line per service.
  auto left = vek::runtime::ReadUnfinishedDeploy(services, tasks);
  if (left.size() > (services.is_array() ? services.size() : 0)) std::abort();
  // The services' definitions the plan holds the stack file against: at most one per entry.
  auto specs = vek::runtime::ReadStackSpecs(services);
  if (specs.size() > (services.is_array() ? services.size() : 0)) std::abort();
  return 0;
}
