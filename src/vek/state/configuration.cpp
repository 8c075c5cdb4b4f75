/*
 * Turns a YAML document into a Configuration and lays environment overrides on top. Load holds the
 * lock and picks the caller's text or the built-in asset; both end in parseYamlText, which decodes
 * each section into a local and hands them to the target together. checkEnv has to come after
 * that, because it writes into the sections the parse created. Values stay text throughout,
 * durations and versions included.
 */
#include "vek/state/configuration.hpp"

#include <fmt/format.h>
#include <strings.h>

#include "vek/base/assets.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/values.hpp"

namespace vek::state {
namespace {

using deploy::Values;

// A text field: texts as they are, numbers in their shortest form, booleans as true/false.
std::expected<void, base::Error> decodeText(const Values& table, std::string_view key, std::string& field) {
  const Values* v = deploy::FindKey(table, key);
  // Absent and null both count as success and leave `field` as it was, so in a freshly made struct
  // it stays empty.
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string())
    field = v->get<std::string>();
  else if (v->is_number())
    field = base::FormatDouble(v->get<double>());
  else if (v->is_boolean())
    field = v->get<bool>() ? "true" : "false";
  else
    return std::unexpected(deploy::DecodeError(*v, key, "string"));
  return {};
}

// A section: a table, or nothing when absent or null.
std::expected<const Values*, base::Error> section(const Values& table, std::string_view key) {
  const Values* v = deploy::FindKey(table, key);
  // A null pointer inside a successful result means "no section", so callers test for the error
  // first and for null second.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return std::unexpected(deploy::DecodeError(*v, key, "object"));
  return v;
}

// Pairs a document key with the string member it fills, so one loop serves structs of different
// types.
template <class T>
using Fields = std::initializer_list<std::pair<std::string_view, std::string T::*>>;

// T cannot be deduced from a nested braced list, so callers name it, as in decodeSection<General>.
template <class T>
std::expected<std::shared_ptr<T>, base::Error> decodeSection(const Values& parent, std::string_view key,
                                                             Fields<T> fields) {
  auto table = section(parent, key);
  if (!table) return std::unexpected(table.error());
  // Absent gives a null pointer, while an empty table `{}` goes on to give a struct of empty
  // strings. checkEnv depends on the difference.
  if (*table == nullptr) return std::shared_ptr<T>();
  auto out = std::make_shared<T>();
  // The first field that fails ends the loop, and the half-filled struct is dropped with it.
  for (const auto& [name, member] : fields)
    if (auto done = decodeText(**table, name, (*out).*member); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace

std::unique_ptr<Configuration> NewConfig() { return std::make_unique<Configuration>(); }

std::expected<void, base::Error> parseYamlText(std::string_view text, Configuration& target) {
  auto fail = [](const base::Error& e) {
    return std::unexpected(base::Error(fmt::format("parsing file error {}", e.Text())));
  };
  auto doc = deploy::ParseYAML(text);
  if (!doc) return fail(doc.error());

  // The quoted names must match the document's spelling, not the member's: "appConfigFolder" fills
  // ConfigFolder. A name changed only here leaves its field empty without an error.
  auto general = decodeSection<General>(*doc, "general",
                                        {{"vekURL", &General::VEKURL},
                                         {"asyncURL", &General::AsyncURL},
                                         {"registryURL", &General::RegistryURL},
                                         {"versionPath", &General::VersionPath},
                                         {"cacheFolder", &General::CacheFolder},
                                         {"appConfigFolder", &General::ConfigFolder},
                                         {"dockerProxy", &General::DockerProxyPath},
                                         {"appPath", &General::AppPath},
                                         {"assetPath", &General::AssetPath},
                                         {"requestTiemout", &General::RequestTimeout}});
  if (!general) return fail(general.error());

  // Decoded by hand because this table mixes text fields with nested tables, which a Fields list
  // cannot describe.
  auto dockerTable = section(*doc, "docker");
  if (!dockerTable) return fail(dockerTable.error());
  std::shared_ptr<Docker> docker;
  if (*dockerTable != nullptr) {
    docker = std::make_shared<Docker>();
    for (auto [name, member] : {std::pair{"timeoutCheck", &Docker::TimeoutCheck},
                                std::pair{"composeCommandTimeout", &Docker::ComposeCommandTimeout}})
      if (auto done = decodeText(**dockerTable, name, (*docker).*member); !done) return fail(done.error());
    // Each nested table may be missing on its own, so a non-null Docker can still hold a null
    // DockerVersions, Network or Logs.
    auto versions = decodeSection<DockerVersions>(**dockerTable, "version",
                                                  {{"api", &DockerVersions::API},
                                                   {"engine", &DockerVersions::Engine},
                                                   {"containerd", &DockerVersions::Containerd}});
    if (!versions) return fail(versions.error());
    auto network = decodeSection<DockerNetwork>(**dockerTable, "network",
                                                {{"name", &DockerNetwork::Name}, {"subnet", &DockerNetwork::Subnet}});
    if (!network) return fail(network.error());
    auto logs = decodeSection<DockerLog>(
        **dockerTable, "logs",
        {{"driver", &DockerLog::Driver}, {"max-size", &DockerLog::MaxSize}, {"max-files", &DockerLog::MaxFiles}});
    if (!logs) return fail(logs.error());
    docker->DockerVersions = *versions;
    docker->Network = *network;
    docker->Logs = *logs;
  }
  auto versions = decodeSection<Versions>(*doc, "supportedVersions",
                                          {{"docker", &Versions::Docker}, {"kubernetes", &Versions::Kubernetes}});
  if (!versions) return fail(versions.error());

  // No failure can return past this point, so a failed parse leaves the target untouched. The
  // sections are replaced, not merged: a second document without "general" sets General back to
  // null.
  target.General = *general;
  target.Docker = docker;
  target.Versions = *versions;
  return {};
}

std::expected<void, base::Error> parseYaml(Configuration& target) {
  base::LogDebug("Parsing config.yaml file");
  auto text = base::Asset("config.yaml");
  // "errror" is how the message has always been spelled.
  if (!text) return std::unexpected(base::Error("read file errror open config.yaml: file does not exist"));
  return parseYamlText(*text, target);
}

// An override reaches only a section the document had: with `docker: {}` VEK_DOCKER_TIMEOUT_CHECK
// is applied, with no docker table it is not.
void checkEnv(Configuration& c, const base::Env& env) {
  auto apply = [&](const char* name, std::string* field) {
    if (field == nullptr) return;
    if (auto value = env.Lookup(name)) *field = *value;
  };
  if (c.Docker) {
    apply("VEK_DOCKER_TIMEOUT_CHECK", &c.Docker->TimeoutCheck);
    if (c.Docker->DockerVersions) {
      apply("VEK_DOCKER_VERSION_API", &c.Docker->DockerVersions->API);
      apply("VEK_DOCKER_VERSION_ENGINE", &c.Docker->DockerVersions->Engine);
      apply("VEK_DOCKER_VERSION_CONTAINERD", &c.Docker->DockerVersions->Containerd);
    }
  }
  if (c.General) {
    apply("VEK_GENERAL_URL", &c.General->VEKURL);
    apply("VEK_GENERAL_REGISTRY_URL", &c.General->RegistryURL);
    apply("VEK_GENERAL_CACHE_FOLDER", &c.General->CacheFolder);
    apply("VEK_GENERAL_CONFIG_FOLDER", &c.General->ConfigFolder);
  }
}

std::expected<void, base::Error> Configuration::Load(const base::Env& env, const std::optional<std::string>& document) {
  // Held over both the parse and the overrides; the functions called here take no lock themselves.
  std::unique_lock guard(lock_);
  // The choice rests on whether a document was given, not on its content, so an empty string is
  // still parsed in place of the built-in one. A failure returns before the overrides.
  if (auto parsed = document ? parseYamlText(*document, *this) : parseYaml(*this); !parsed) return parsed;
  checkEnv(*this, env);
  return {};
}

std::string Configuration::NetworkName() const {
  // A missing docker table, a missing network table and an empty name all fall back to the
  // default.
  return Docker && Docker->Network && !Docker->Network->Name.empty() ? Docker->Network->Name : "vek-checkpoint";
}

}  // namespace vek::state
