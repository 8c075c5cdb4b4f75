#include "vek/deploy/stack_document.hpp"

#include <fmt/format.h>

#include "vek/deploy/values.hpp"

namespace vek::deploy {
namespace {

// What the stack file knows nothing of, or what Swarm decides itself.
constexpr const char* kUnsupported[] = {"container_name", "restart", "depends_on", "profiles", "pull_policy"};

bool loopbackOnly(const Values& port) {
  if (!port.is_object()) return false;
  const Values* ip = FindKey(port, "host_ip");
  if (!ip || !ip->is_string()) return false;
  const std::string& text = ip->get_ref<const std::string&>();
  return text.starts_with("127.") || text == "::1" || text == "localhost";
}

std::string text(const Values& table, const char* key) {
  const Values* v = FindKey(table, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Why the service has to stay on one node; empty when nothing ties it to one.
std::string placeTie(const Values& service, const std::string& assets) {
  if (const Values* ports = FindKey(service, "ports"); ports && ports->is_array() && !ports->empty())
    return "publishes a port";
  const Values* volumes = FindKey(service, "volumes");
  if (!volumes || !volumes->is_array()) return {};
  for (const auto& mount : *volumes) {
    if (!mount.is_object()) return "a mount in short form";
    std::string type = text(mount, "type"), source = text(mount, "source");
    if (type == "volume") return "named volume " + source;
    if (type == "bind" && source != assets) return "binds " + source;
  }
  return {};
}

}  // namespace

std::expected<StackDocument, base::Error> MakeStackDocument(std::string_view resolvedCompose,
                                                            const StackInputs& inputs) {
  auto doc = ParseYAML(resolvedCompose);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->contains("services") || !(*doc)["services"].is_object())
    return std::unexpected(base::Error("the resolved compose document has no services table"));
  StackDocument out;
  Values stack = Values::object();
  stack["version"] = "3.8";
  for (const auto& [key, value] : doc->items())
    if (key != "name" && key != "version" && !key.starts_with("x-")) stack[key] = value;

  for (auto& [name, service] : stack["services"].items()) {
    if (!service.is_object()) continue;
    for (const char* key : kUnsupported) service.erase(key);
    if (auto ports = service.find("ports"); ports != service.end() && ports->is_array()) {
      Values kept = Values::array();
      for (auto& port : *ports) {
        if (loopbackOnly(port)) {
          out.LeftOut.push_back(fmt::format("{}: port {} (published on loopback only)", name, text(port, "published")));
          continue;
        }
        // On the node that runs the task, as compose publishes it, not on every node.
        if (port.is_object()) {
          port.erase("host_ip");
          port["mode"] = "host";
          if (auto published = port.find("published"); published != port.end() && published->is_string())
            *published = std::strtod(published->get<std::string>().c_str(), nullptr);
        }
        kept.push_back(port);
      }
      if (kept.empty())
        service.erase("ports");
      else
        *ports = kept;
    }
    // Swarm has no shared-memory size; a tmpfs over /dev/shm is its way of giving one.
    if (auto shm = service.find("shm_size"); shm != service.end()) {
      double bytes = shm->is_number() ? shm->get<double>() : std::strtod(shm->get<std::string>().c_str(), nullptr);
      service.erase("shm_size");
      if (!service.contains("volumes") || !service["volumes"].is_array()) service["volumes"] = Values::array();
      service["volumes"].push_back({{"type", "tmpfs"}, {"target", "/dev/shm"}, {"tmpfs", {{"size", bytes}}}});
    }
    // A value naming the service's own first container ("vek-webdriver-1", as compose names
    // it) means the replica itself: on a swarm each task is named by the template.
    if (auto environment = service.find("environment"); environment != service.end() && environment->is_object())
      for (auto& [variable, value] : environment->items())
        if (value.is_string() && value.get<std::string>() == fmt::format("{}-{}-1", inputs.Project, name))
          value = "{{.Task.Name}}";
    Values& deploy = service["deploy"];
    if (!deploy.is_object()) deploy = Values::object();
    // Compose's word for "whatever the exit" is "always"; Swarm's is "any".
    if (auto policy = deploy.find("restart_policy"); policy != deploy.end() && policy->is_object())
      if (auto condition = policy->find("condition"); condition != policy->end() && *condition == "always")
        *condition = "any";
    std::string why = placeTie(service, inputs.AssetsPath);
    if (!why.empty())
      deploy["placement"] = {{"constraints", Values::array({"node.id == " + inputs.ManagerNodeID})}};
    else
      deploy["placement"] = {{"preferences", Values::array({{{"spread", "node.id"}}})}};
    out.Placements.push_back({name, !why.empty(), why});
  }
  auto yaml = ToYAML(stack);
  if (!yaml) return std::unexpected(yaml.error());
  out.YAML = std::move(*yaml);
  return out;
}

}  // namespace vek::deploy
