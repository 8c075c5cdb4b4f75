/*
 * Reads the DNS resolver's settings out of the deployment values and turns them into the JSON the
 * container engine expects. Parse makes the component, hands it the global registry and lets it
 * fill itself from its own section; the result sits in a map by values key. DockerConverter then
 * asks the component through its getters and writes two JSON objects, one for the container and
 * one for its host settings. Parsing has to come first, since the converter sees just what the
 * getters return.
 */
#include "vek/runtime/components.hpp"

#include <fmt/format.h>

#include "vek/deploy/application.hpp"
#include "vek/deploy/values.hpp"

namespace vek::runtime {
namespace {

using json = nlohmann::json;

// A missing key or a value that is not a string leaves `field` as it was, which is how defaults
// such as the name "pdns-recursor" survive.
void text(const json& j, std::string_view key, std::string& field) {
  const json* v = deploy::FindKey(j, key);
  if (v != nullptr && v->is_string()) field = v->get<std::string>();
}

void textMap(const json& j, std::string_view key, std::map<std::string, std::string>& field) {
  const json* v = deploy::FindKey(j, key);
  if (v == nullptr || !v->is_object()) return;
  // A table that is present replaces the whole map, so entries from an earlier parse do not
  // linger; entries that are not strings are dropped.
  field.clear();
  for (const auto& [k, value] : v->items())
    if (value.is_string()) field[k] = value.get<std::string>();
}

}  // namespace

std::string PDNS::GetImage() const {
  if (!Images) return {};
  return fmt::format("{}/{}:{}", Registry, Images->Name, Images->Tag);
}

std::vector<std::string> PDNS::GetPorts() const {
  if (!Service) return {};
  return {Service->Port};
}

std::expected<void, base::Error> PDNS::ParseFromValues(const deploy::Values& values) {
  if (!values.is_object()) return {};
  text(values, "name", Name);
  text(values, "registry", Registry);
  text(values, "restartPolicy", RestartPolicy);
  if (const json* p = deploy::FindKey(values, "profiles"); p && p->is_array()) {
    Profiles.clear();
    for (const auto& item : *p)
      if (item.is_string()) Profiles.push_back(item.get<std::string>());
  }
  // Images stays null without an image table, and GetImage tests exactly that to return "".
  if (const json* i = deploy::FindKey(values, "image"); i && i->is_object()) {
    Images = std::make_shared<runtime::Image>();
    text(*i, "name", Images->Name);
    text(*i, "tag", Images->Tag);
  }
  textMap(values, "env", EnvVars);
  textMap(values, "labels", Labels);
  if (const json* s = deploy::FindKey(values, "service"); s && s->is_object()) {
    Service = std::make_shared<runtime::Service>();
    text(*s, "port", Service->Port);
  }
  return {};
}

std::shared_ptr<Component> Containers::Get(const std::string& key) const {
  auto it = List.find(key);
  return it == List.end() ? nullptr : it->second;
}

Containers Parse(const deploy::Values& values) {
  Containers containers;
  // A registry that is not a string counts as "".
  const deploy::Values& registry = deploy::Lookup(values, "global.registry");
  std::string host = registry.is_string() ? registry.get<std::string>() : "";
  if (values.is_object() && values.contains("pdns")) {
    auto pdns = std::make_shared<PDNS>();
    // Set before parsing, so that a "registry" string in the section itself overrides the global
    // one.
    pdns->SetRegistry(host);
    std::ignore = pdns->ParseFromValues(values["pdns"]);
    containers.List.emplace("pdns", pdns);
  }
  return containers;
}

void DockerConverter::Convert(Component& component, ContainerConfig& target) const {
  json& c = target.Value;
  c["Image"] = component.GetImage();
  json ports = json::object();
  // The engine takes exposed ports as object keys with empty objects as values: port "53" becomes
  // "53/tcp": {}.
  for (const auto& port : component.GetPorts()) ports[port + "/tcp"] = json::object();
  c["ExposedPorts"] = ports;
  // Starting from an explicit array keeps an empty environment as [] rather than null.
  json env = json::array();
  for (const auto& [k, v] : component.GetEnv()) env.push_back(k + "=" + v);
  c["Env"] = env;
  c["Labels"] = json{{std::string(deploy::kLabelPrefix) + "part-of", deploy::kPartOf}};
}

void DockerConverter::Convert(Component& component, HostConfig& target) const {
  target.Value["RestartPolicy"] = json{{"Name", component.GetRestartPolicy()}, {"MaximumRetryCount", 0}};
}

}  // namespace vek::runtime
