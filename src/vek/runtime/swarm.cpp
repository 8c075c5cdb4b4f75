/*
 * Runs and reads the stack kStackName on a Docker Swarm through the engine's API. A reading of the
 * stack fetches the services by the stack's label, mostly with the up-to-date tasks, and hands the
 * JSON to a Read... function that makes no calls itself. The task filter does not narrow to the
 * stack, so those functions tie a task to its service by ServiceID. They reach into the JSON
 * through memberAt, textAt and numberAt, where a missing or mistyped member becomes an empty value
 * instead of an exception. No state is kept between calls, and two lists fetched in a row may
 * differ by what happened in between.
 */
#include "vek/runtime/swarm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "vek/runtime/engine_answer.hpp"

namespace vek::runtime {
namespace {

using json = nlohmann::json;

// The engine takes filters as JSON text, here {"label":["com.docker.stack.namespace=<stack>"]}.
// CreateNetwork sets the same label, and DeleteAll looks for it on containers.
std::string stackFilter() {
  return DumpJSON(json{{"label", json::array({std::string("com.docker.stack.namespace=") + kStackName})}});
}

// One engine call read as JSON of the kind `top`; an answer outside 2xx is the engine's error.
std::expected<json, base::Error> getJSON(const EngineAPI& api, const std::string& path, const Query& query,
                                         Deadline ctx, json::value_t top) {
  // Checking the kind here lets callers loop over an array at once; its elements may still be of
  // any kind.
  auto answer = GetAnswer(api, path, query, ctx, top);
  if (!answer) return std::unexpected(answer.error());
  return answer->Root();
}

// The tasks of each service's current definition only: those an update replaces are left out (the
// engine's own filter, which `docker service update` watches its progress with).
std::string upToDateFilter() { return DumpJSON(json{{"_up-to-date", json::array({"true"})}}); }

// The member at "/A/B/C" through tables only; null where the path leaves them (a list, a
// text or nothing where a table should be), whatever the engine sent.
const json& memberAt(const json& j, std::string_view pointer) {
  // Static because it is returned by reference. Other results point into `j`, so `j` must outlive
  // them.
  static const json none;
  const json* at = &j;
  // "/Spec/Name" gives the key "Spec" and leaves "/Name", then gives "Name" and leaves nothing.
  // The pointer must begin with "/", and an empty one returns `j` itself. Keys are taken as they
  // stand, without JSON Pointer escapes.
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the "/"
    std::string_view key = pointer.substr(0, pointer.find('/'));
    pointer.remove_prefix(key.size());
    if (!at->is_object()) return none;
    auto next = at->find(key);
    if (next == at->end()) return none;
    at = &*next;
  }
  return *at;
}

// Missing, mistyped and empty text all read as "", so callers cannot tell them apart.
std::string textAt(const json& j, const char* pointer) {
  const json& at = memberAt(j, pointer);
  return at.is_string() ? at.get<std::string>() : std::string();
}

// Zero stands for a missing number as well; a global service's tasks, which have no slot, rely on
// this and read as slot 0.
std::int64_t numberAt(const json& j, const char* pointer) {
  const json& at = memberAt(j, pointer);
  return at.is_number_integer() ? at.get<std::int64_t>() : 0;
}

// Swarm's restart conditions in the words of a container's restart policy.
std::string restartPolicy(const std::string& condition) {
  // A missing or unknown condition falls through to "always" as well.
  if (condition == "none") return "no";
  if (condition == "on-failure") return "on-failure";
  return "always";  // "any", Swarm's default
}

// A "rejected" task was turned down by its node before it ran; it counts as a failure like one
// that ran and broke.
bool failed(const std::string& state) { return state == "failed" || state == "rejected"; }
// Includes the failures, so a caller that means an end on purpose must also ask for !failed.
bool ended(const std::string& state) {
  return failed(state) || state == "complete" || state == "shutdown" || state == "orphaned" || state == "remove";
}
// The desired state is what Swarm wants of the task, apart from the actual one under Status: a
// task may still run while it is meant to shut down, or have failed while it is meant to run.
bool meantToRun(const json& task) {
  std::string desired = textAt(task, "/DesiredState");
  return desired == "running" || desired == "ready" || desired == "accepted";
}

// The replicas a replicated service asks for; -1 for another mode. Never more than a bound, so
// that what a peer claims cannot make the readers below list without end.
constexpr std::int64_t kMostReplicasTold = 256;
// 1000 replicas are told as 256 and a negative number as 0, which leaves -1 free for a global
// service or an unreadable value.
std::int64_t replicasOf(const json& service) {
  const json& replicas = memberAt(service, "/Spec/Mode/Replicated/Replicas");
  if (!replicas.is_number_integer()) return -1;
  return std::clamp<std::int64_t>(replicas.get<std::int64_t>(), 0, kMostReplicasTold);
}

// The engine's word for where a service's update stands ("updating", "paused", "completed",
// "rollback_started", ...); empty when it has had none.
std::string updateState(const json& service) { return textAt(service, "/UpdateStatus/State"); }
bool updateRunning(const std::string& state) { return state == "updating" || state == "rollback_started"; }
// A completed rollback counts as halted, since the update did not take hold. "completed" and the
// empty state are neither running nor halted.
bool updateHalted(const std::string& state) {
  return state == "paused" || state == "rollback_paused" || state == "rollback_completed";
}

}  // namespace

std::expected<SwarmMembership, base::Error> GetSwarmMembership(const EngineAPI& api, Deadline ctx) {
  auto info = getJSON(api, "/info", {}, ctx, json::value_t::object);
  if (!info) return std::unexpected(info.error());
  SwarmMembership m;
  m.State = textAt(*info, "/Swarm/LocalNodeState");
  m.NodeID = textAt(*info, "/Swarm/NodeID");
  m.NodeAddr = textAt(*info, "/Swarm/NodeAddr");
  // A missing or non-boolean member reads as no manager.
  const json& control = memberAt(*info, "/Swarm/ControlAvailable");
  m.Manager = control.is_boolean() && control.get<bool>();
  return m;
}

std::expected<std::string, base::Error> Swarm::CreateNetwork(Deadline ctx, const std::string& name,
                                                             const std::string& subnet, bool) {
  // IPv4 only: an overlay network's IPv6 pool (the single engine's fd00::/80) leaves its tasks
  // without an address ("does not belong to any of this network's subnets").
  json pools = json::array();
  // With no subnet the pool list stays empty, and the engine picks a subnet itself.
  if (!subnet.empty()) pools.push_back({{"Subnet", subnet}});
  // Attachable lets containers started outside the stack's services join the overlay network.
  json body = {{"Name", name},
               {"CheckDuplicate", true},
               {"Driver", "overlay"},
               {"Attachable", true},
               {"EnableIPv6", false},
               {"IPAM", {{"Driver", "default"}, {"Config", pools}}},
               {"Labels", {{"com.docker.stack.namespace", kStackName}}}};
  auto r = Client->Do("POST", "/networks/create", {}, DumpJSON(body), {}, ctx);
  if (!r) return std::unexpected(r.error());
  // A value in `r` means that the engine answered, not that it agreed; a refusal arrives as a
  // status outside 2xx.
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  auto answer = EngineAnswer::Parse("POST /networks/create", r->Body, json::value_t::object);
  if (!answer) return std::unexpected(answer.error());
  return answer->Text(answer->Root(), "Id");
}

std::expected<std::vector<StackService>, base::Error> Swarm::Services(Deadline ctx) {
  auto services = getJSON(*Client, "/services", {{"filters", stackFilter()}}, ctx, json::value_t::array);
  if (!services) return std::unexpected(services.error());
  // DescribeInStates reads the services again itself, so the running counts come from a slightly
  // later moment than the list above.
  auto states = DescribeInStates(ctx, {});
  if (!states) return std::unexpected(states.error());
  std::vector<StackService> out;
  const std::string prefix = std::string(kStackName) + "_";
  for (const auto& s : *services) {
    StackService one;
    one.ID = textAt(s, "/ID");
    one.Name = textAt(s, "/Spec/Name");
    if (one.Name.starts_with(prefix)) one.Name.erase(0, prefix.size());
    // A global service has no replica count and shows 0 here.
    one.Desired = static_cast<int>(numberAt(s, "/Spec/Mode/Replicated/Replicas"));
    for (const auto& task : *states)
      if (task.State == "running" && (task.Name == one.Name || task.Name.starts_with(one.Name + "-"))) ++one.Running;
    out.push_back(std::move(one));
  }
  std::ranges::sort(out, {}, &StackService::Name);
  return out;
}

// The engine answers /nodes on a manager; a worker gets its error.
std::expected<std::vector<SwarmNode>, base::Error> Swarm::Nodes(Deadline ctx) {
  auto nodes = getJSON(*Client, "/nodes", {}, ctx, json::value_t::array);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<SwarmNode> out;
  for (const auto& n : *nodes)
    out.push_back(
        {textAt(n, "/ID"), textAt(n, "/Description/Hostname"), textAt(n, "/Spec/Role"), textAt(n, "/Status/State")});
  return out;
}

// One failed reading fails the whole topology. The optional is filled whenever there is no error.
std::expected<std::optional<Topology>, base::Error> Swarm::ReadTopology(Deadline ctx) {
  Topology topology;
  auto nodes = Nodes(ctx);
  if (!nodes) return std::unexpected(base::Error::Wrap("the swarm's nodes cannot be read", nodes.error()));
  topology.Nodes = std::move(*nodes);
  auto services = Services(ctx);
  if (!services) return std::unexpected(base::Error::Wrap("the stack's services cannot be read", services.error()));
  topology.Services = std::move(*services);
  return topology;
}

// These are IDs of services, which DeleteAll deletes by; Logs wants a task's ID instead, as
// ContainerState carries it. The flag changes nothing here.
std::expected<std::vector<std::string>, base::Error> Swarm::GetAll(Deadline ctx, bool) {
  auto services = getJSON(*Client, "/services", {{"filters", stackFilter()}}, ctx, json::value_t::array);
  if (!services) return std::unexpected(services.error());
  std::vector<std::string> ids;
  for (const auto& s : *services) ids.push_back(textAt(s, "/ID"));
  return ids;
}

// Describes the whole stack whatever names are passed.
std::expected<std::vector<ContainerState>, base::Error> Swarm::DescribeInStates(Deadline ctx,
                                                                                const std::vector<std::string>&) {
  auto services = getJSON(*Client, "/services", {{"filters", stackFilter()}}, ctx, json::value_t::array);
  if (!services) return std::unexpected(services.error());
  auto tasks = getJSON(*Client, "/tasks", {{"filters", upToDateFilter()}}, ctx, json::value_t::array);
  if (!tasks) return std::unexpected(tasks.error());
  // Host names are a nicety: when the nodes cannot be read, the map stays empty and ReadStackTasks
  // shows node IDs.
  auto nodes = Nodes(ctx);
  std::map<std::string, std::string> hostnames;
  for (const auto& n : nodes.value_or(std::vector<SwarmNode>{})) hostnames[n.ID] = n.Hostname;
  return ReadStackTasks(*services, *tasks, hostnames);
}

// Groups a service's tasks by slot, picks one current task per slot and fills one record from it,
// then adds a "new" record for slots that have none. The result is sorted by name as text, so
// "web-10" comes before "web-2".
std::vector<ContainerState> ReadStackTasks(const nlohmann::json& services, const nlohmann::json& tasks,
                                           const std::map<std::string, std::string>& hostnames) {
  const std::string prefix = std::string(kStackName) + "_";
  std::vector<ContainerState> out;
  if (!services.is_array() || !tasks.is_array()) return out;
  for (const auto& s : services) {
    std::string id = textAt(s, "/ID"), name = textAt(s, "/Spec/Name");
    // Without an ID, tasks that lack a ServiceID would match it, since both read as "".
    if (id.empty()) continue;
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    std::string policy = restartPolicy(textAt(s, "/Spec/TaskTemplate/RestartPolicy/Condition"));
    // The tasks of each slot (of each node for a global service), newest first.
    std::map<std::string, std::vector<const json*>> slots;
    for (const auto& t : tasks) {
      if (!t.is_object() || textAt(t, "/ServiceID") != id) continue;
      std::int64_t slot = numberAt(t, "/Slot");
      // Padding makes slot 2 ("00000002") sort before slot 10 ("00000010"). Global tasks have no
      // slot and are keyed by node, or they would fall together in one. The pointers lead into
      // `tasks`, which stays unchanged meanwhile.
      slots[slot > 0 ? fmt::format("{:08d}", slot) : "node " + textAt(t, "/NodeID")].push_back(&t);
    }
    std::set<std::int64_t> told;
    for (auto& [slot, list] : slots) {
      // Version.Index is the swarm's own counter of changes, so the order does not depend on the
      // nodes' clocks.
      std::ranges::sort(list, std::greater<>{}, [](const json* t) { return numberAt(*t, "/Version/Index"); });
      // The slot's current task: the newest one meant to run, else the newest of all.
      auto current = std::ranges::find_if(list, [](const json* t) { return meantToRun(*t); });
      // list.front() exists, since a slot enters the map together with its first task.
      const json& task = current != list.end() ? **current : *list.front();
      std::string state = textAt(task, "/Status/State");
      // A slot let go on purpose (scaled down, replaced by an update) is no service any more.
      if (current == list.end() && ended(state) && !failed(state)) continue;
      ContainerState one;
      std::int64_t number = numberAt(task, "/Slot");
      // Slot 1 of "web" is "web" and slot 3 is "web-3". A global service's tasks read as slot 0,
      // so they share the plain name and differ by Node.
      one.Name = number > 1 ? fmt::format("{}-{}", name, number) : name;
      // The ways a task ends become the container word "exited"; states on the way up, such as
      // "preparing", pass unchanged.
      one.State = ended(state) ? "exited" : state;
      // Counts the failed tasks the engine still lists for this slot and definition. It keeps a
      // limited history, so this can be less than the true number of restarts.
      for (const json* earlier : list)
        if (earlier != &task && failed(textAt(*earlier, "/Status/State"))) ++one.RestartCount;
      one.RestartPolicy = policy;
      one.Image = textAt(task, "/Spec/ContainerSpec/Image");
      // "app:1.2@sha256:ab" splits into the image "app:1.2" and the ID "sha256:ab", which is the
      // digest the service is pinned to.
      if (auto at = one.Image.find('@'); at != std::string::npos) {
        one.ImageID = one.Image.substr(at + 1);
        one.Image.erase(at);
      }
      // The timestamp is that of the last status change, which is the start only while the task
      // runs.
      if (state == "running") one.StartedAt = EngineTime(textAt(task, "/Status/Timestamp"));
      // A slot not running after a failure tells the failure: its task's exit code, error, node
      // and output (the task that replaced it has none yet).
      const json* teller = &task;
      // If the current task is "preparing" with no error and an earlier one failed with code 1,
      // the record says "preparing" but carries the failed task's ID, code, node and error. A
      // current task with an error of its own speaks for itself.
      if (state != "running")
        if (auto lastFailed =
                std::ranges::find_if(list, [](const json* t) { return failed(textAt(*t, "/Status/State")); });
            lastFailed != list.end() && textAt(task, "/Status/Err").empty())
          teller = *lastFailed;
      // The teller's ID, so that Logs called with it reads the output of the task that failed.
      one.Id = textAt(*teller, "/ID");
      one.ExitCode = static_cast<int>(numberAt(*teller, "/Status/ContainerStatus/ExitCode"));
      std::string node = textAt(*teller, "/NodeID");
      one.Node = hostnames.contains(node) ? hostnames.at(node) : node;
      one.Error = textAt(*teller, "/Status/Err");
      // Slots skipped above are not entered here, so one that is still asked for comes out as
      // "new" below.
      told.insert(number);
      out.push_back(std::move(one));
    }
    // A slot with no task of the current definition yet (its update has not reached it, or the
    // scheduler has not made it): "new", with what the engine says of a halted update.
    std::int64_t replicas = replicasOf(s);
    std::string halted = updateHalted(updateState(s)) ? textAt(s, "/UpdateStatus/Message") : "";
    // With 3 replicas and slots 1 and 3 told, this adds "web-2". For a global service `replicas`
    // is -1 and nothing is added.
    for (std::int64_t number = 1; number <= replicas; ++number) {
      if (told.contains(number)) continue;
      ContainerState one;
      one.Name = number > 1 ? fmt::format("{}-{}", name, number) : name;
      one.State = "new";
      one.RestartPolicy = policy;
      one.Error = halted;
      out.push_back(std::move(one));
    }
  }
  std::ranges::sort(out, {}, &ContainerState::Name);
  return out;
}

// Names the services whose deploy is still under way, one line each; an empty result means that
// none is.
std::vector<std::string> ReadUnfinishedDeploy(const nlohmann::json& services, const nlohmann::json& tasks) {
  const std::string prefix = std::string(kStackName) + "_";
  std::vector<std::string> out;
  if (!services.is_array() || !tasks.is_array()) return out;
  for (const auto& s : services) {
    std::string id = textAt(s, "/ID"), name = textAt(s, "/Spec/Name");
    if (id.empty()) continue;
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    std::string update = updateState(s);
    // Tasks are not counted during an update, as its state already says that the work goes on.
    if (updateRunning(update)) {
      out.push_back(fmt::format("{}: {}", name, update == "updating" ? "update in progress" : "rollback in progress"));
      continue;
    }
    std::int64_t replicas = replicasOf(s);
    // A halted update does not move on by itself, so it is not reported as in progress;
    // ReadStackTasks passes on its message where a slot has no task. Global services and those
    // scaled to zero have no slots to count.
    if (updateHalted(update) || replicas <= 0) continue;
    // The slots whose task of the current definition has run (or failed trying).
    std::set<std::int64_t> started;
    for (const auto& t : tasks) {
      if (!t.is_object() || textAt(t, "/ServiceID") != id) continue;
      std::int64_t slot = numberAt(t, "/Slot");
      std::string state = textAt(t, "/Status/State");
      // A failed task counts as started, so a service that keeps crashing does not look unfinished
      // forever. The range check keeps leftover slots of a larger scale from making up for a
      // missing one.
      if (slot >= 1 && slot <= replicas && (failed(state) || (meantToRun(t) && (state == "running" || ended(state)))))
        started.insert(slot);
    }
    // With slot 1 running, slot 2 failed and slot 3 preparing, the line reads "web: 2 of 3 tasks
    // started".
    if (std::cmp_less(started.size(), replicas))
      out.push_back(fmt::format("{}: {} of {} tasks started", name, started.size(), replicas));
  }
  std::ranges::sort(out);
  return out;
}

// A slot should have one running task; this finds services where a slot has more.
std::vector<ExtraTasks> ReadExtraTasks(const json& services, const json& tasks) {
  const std::string prefix = std::string(kStackName) + "_";
  std::vector<ExtraTasks> out;
  if (!services.is_array() || !tasks.is_array()) return out;
  for (const auto& s : services) {
    std::string id = textAt(s, "/ID"), name = textAt(s, "/Spec/Name");
    // A global service must be skipped: its tasks on different nodes all read as slot 0 and would
    // look like extras. During an update or rollback, tasks in a slot may overlap for a while.
    if (id.empty() || updateRunning(updateState(s)) || replicasOf(s) <= 0) continue;
    std::map<std::int64_t, int> running;  // slot → its tasks meant to run and running
    for (const auto& t : tasks)
      if (t.is_object() && textAt(t, "/ServiceID") == id && meantToRun(t) && textAt(t, "/Status/State") == "running")
        ++running[numberAt(t, "/Slot")];
    // The map is ordered, so the lowest such slot is told, and the break keeps it to one entry per
    // service.
    for (const auto& [slot, count] : running)
      if (count > 1) {
        std::string shortName = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
        // The entry's first field keeps the full name with the stack's prefix; the text for people
        // uses the short one.
        out.push_back({name, fmt::format("{}: {} tasks run in slot {}", shortName, count, slot)});
        break;
      }
  }
  std::ranges::sort(out, {}, &ExtraTasks::Service);
  return out;
}

// Tasks of a service made between the two calls match nothing in the first list and are left out.
std::expected<std::vector<ExtraTasks>, base::Error> FindExtraTasks(const EngineAPI& api, Deadline ctx) {
  auto services = getJSON(api, "/services", {{"filters", stackFilter()}}, ctx, json::value_t::array);
  if (!services) return std::unexpected(services.error());
  auto tasks = getJSON(api, "/tasks", {{"filters", upToDateFilter()}}, ctx, json::value_t::array);
  if (!tasks) return std::unexpected(tasks.error());
  return ReadExtraTasks(*services, *tasks);
}

std::vector<StackServiceSpec> ReadStackSpecs(const json& services) {
  std::vector<StackServiceSpec> out;
  if (!services.is_array()) return out;
  const std::string prefix = std::string(kStackName) + "_";
  for (const auto& s : services) {
    if (!s.is_object()) continue;
    StackServiceSpec one;
    one.Name = textAt(s, "/Spec/Name");
    if (one.Name.starts_with(prefix)) one.Name.erase(0, prefix.size());
    one.Image = textAt(s, "/Spec/TaskTemplate/ContainerSpec/Image");
    // The digest is cut off, which leaves the reference as name and tag.
    if (auto at = one.Image.find('@'); at != std::string::npos) one.Image.erase(at);
    if (const json& env = memberAt(s, "/Spec/TaskTemplate/ContainerSpec/Env"); env.is_array())
      for (const auto& entry : env)
        if (entry.is_string()) one.Env.push_back(entry.get<std::string>());
    // Sorted here, and the services by name below, so that two readings of the same stack compare
    // equal whatever order the engine used.
    std::ranges::sort(one.Env);
    // Zero for a global service; unlike replicasOf, this number is not capped.
    one.Replicas = static_cast<int>(numberAt(s, "/Spec/Mode/Replicated/Replicas"));
    out.push_back(std::move(one));
  }
  std::ranges::sort(out, {}, &StackServiceSpec::Name);
  return out;
}

std::expected<std::vector<StackServiceSpec>, base::Error> StackSpecs(const EngineAPI& api, Deadline ctx) {
  auto services = getJSON(api, "/services", {{"filters", stackFilter()}}, ctx, json::value_t::array);
  if (!services) return std::unexpected(services.error());
  return ReadStackSpecs(*services);
}

std::expected<std::vector<std::string>, base::Error> UnfinishedDeploy(const EngineAPI& api, Deadline ctx) {
  auto services = getJSON(api, "/services", {{"filters", stackFilter()}}, ctx, json::value_t::array);
  if (!services) return std::unexpected(services.error());
  auto tasks = getJSON(api, "/tasks", {{"filters", upToDateFilter()}}, ctx, json::value_t::array);
  if (!tasks) return std::unexpected(tasks.error());
  return ReadUnfinishedDeploy(*services, *tasks);
}

// `id` is a task's ID, not a service's. A manager fetches the output from the node the task ran
// on, so the caller need not know the node.
std::expected<std::string, base::Error> Swarm::Logs(Deadline ctx, const std::string& id, int lines) {
  auto r = Client->Do("GET", "/tasks/" + id + "/logs",
                      {{"stdout", "1"}, {"stderr", "1"}, {"tail", std::to_string(lines)}}, std::nullopt, {}, ctx);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  // Both streams arrive in one body as frames, which are joined into plain text.
  return JoinLogFrames(r->Body, false);
}

std::expected<void, base::Error> Swarm::DeleteAll(Deadline ctx) {
  auto ids = GetAll(ctx, true);
  if (!ids) return std::unexpected(ids.error());
  // Starts without an error and keeps the first one met; the loop goes on, so one failure does not
  // leave the other services standing.
  std::expected<void, base::Error> first;
  for (const auto& id : *ids) {
    auto r = Client->Do("DELETE", "/services/" + id, {}, std::nullopt, {}, ctx);
    // A 404 counts as done, since the service is gone already.
    if (!r) {
      if (first) first = std::unexpected(r.error());
    } else if (!r->Ok() && r->Status != 404 && first) {
      first = std::unexpected(EngineError(*r));
    }
  }
  // The tasks' containers on this node go a moment after their services.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json filter = {{"label", json::array({std::string("com.docker.stack.namespace=") + kStackName})}};
  // Looks twice a second for up to a minute, stopped containers included. Running out of time or a
  // failed listing ends the wait without an error, since the services' own deletion is already
  // settled.
  while (std::chrono::steady_clock::now() < end) {
    auto left =
        getJSON(*Client, "/containers/json", {{"all", "1"}, {"filters", DumpJSON(filter)}}, ctx, json::value_t::array);
    if (!left || left->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // What the installer started beside the stack (a public checkpoint's resolver).
  if (auto containers = Docker::DeleteAll(ctx); !containers && first) first = containers;
  // The clean-up just above runs even after a failed delete, but its error is returned only when
  // nothing failed before it.
  return first;
}

// Swarm would replace a container that was merely stopped, so stopping removes the services, and
// running them again takes a new deploy.
std::expected<void, base::Error> Swarm::StopAll(Deadline ctx) { return DeleteAll(ctx); }

}  // namespace vek::runtime
