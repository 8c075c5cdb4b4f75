/*
 * Checks the Docker installation and the installer's own version against what the configuration or
 * a remote version asks for. CheckVersions queries the engine through ReadEngineVersion and
 * compares the answer with the configured minimums, while the compose functions judge by the
 * result of a command run through the given runner. VerifyInstallationVersion builds on
 * CompareVersions and may ask the user whether to go on. Failures come back as error values,
 * except that a user's refusal there leaves by throwing base::Exit.
 */
#include "vek/runtime/checks.hpp"

#include <nlohmann/json.hpp>

#include "vek/base/duration.hpp"
#include "vek/base/exit.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/semver.hpp"
#include "vek/base/text.hpp"
#include "vek/runtime/engine_answer.hpp"
#include "vek/terminal/answers.hpp"

namespace vek::runtime {

// The comparison ignores case, so "Linux" and "linux" both pass.
bool IsSupportedKernel(const std::string& kernel) {
  std::string k = base::ToLower(kernel);
  return k == "linux" || k == "darwin";
}

// Turns the answer to /version into an EngineVersion. A request that fails, an answer that is not
// Ok and a field of the wrong kind are all errors, while an absent field is not.
std::expected<EngineVersion, base::Error> ReadEngineVersion(const EngineAPI& client, Deadline deadline) {
  using kind = nlohmann::json::value_t;
  auto r = client.Do("GET", "/version", {}, std::nullopt, {}, deadline, false);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  auto answer = EngineAnswer::Parse("GET /version", r->Body, kind::object);
  if (!answer) return std::unexpected(answer.error());
  EngineVersion found;
  // Each field name is paired with the member it fills, so both go through the same checks.
  for (auto [field, into] : {std::pair{"Version", &found.Version}, std::pair{"ApiVersion", &found.ApiVersion}}) {
    auto text = answer->Optional(answer->Root(), field, kind::string);
    if (!text) return std::unexpected(text.error());
    // Optional has two levels: the outer one reports an error, the inner pointer is null when
    // there is no value. In that case the member stays empty.
    if (*text) *into = (*text)->get<std::string>();
  }
  auto list = answer->Optional(answer->Root(), "Components", kind::array);
  if (!list) return std::unexpected(list.error());
  // An engine that lists no components still gives a usable result with the two versions read
  // above.
  if (*list == nullptr) return found;
  for (const auto& component : **list) {
    auto name = answer->Optional(component, "Name", kind::string);
    auto version = answer->Optional(component, "Version", kind::string);
    if (!name) return std::unexpected(name.error());
    if (!version) return std::unexpected(version.error());
    // Missing names or versions become empty texts, so the component keeps its place in the list;
    // CheckVersions passes over one without a name.
    found.Components.emplace_back(*name ? (*name)->get<std::string>() : "",
                                  *version ? (*version)->get<std::string>() : "");
  }
  return found;
}

// Accepts major version 2 only, with or without the leading v, and returns the text with that v
// still in place.
std::expected<std::string, base::Error> ReadComposeVersion(const base::CommandRunner& run) {
  auto r = run({"docker", "compose", "version", "--short"});
  std::string version = r.Output;
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  // The dot belongs to the test: "2.24.5" passes, "20.1" does not. The error carries what the
  // command printed, or the runner's failure text when it printed nothing.
  if (!r.Ok() || !(version.starts_with("2.") || version.starts_with("v2.")))
    return std::unexpected(base::Error(version.empty() ? r.Failure : version));
  return version;
}

// Stops at the first problem found: an unreadable minimum, then the client's API version, then the
// engine query, then the components in the order the engine lists them.
std::expected<void, base::Error> CheckVersions(const EngineAPI& client, const state::Configuration& cnf) {
  // A time limit that is not a duration counts as zero: the query then fails at once.
  auto limit = base::ParseDuration(cnf.Docker ? cnf.Docker->TimeoutCheck : "").value_or(std::chrono::nanoseconds(0));
  // The steady clock keeps the limit right when the system time is changed during the query.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The conditional yields a temporary copy, and binding it to a const reference keeps it alive to
  // the end of the function.
  const auto& minimums =
      cnf.Docker && cnf.Docker->DockerVersions ? *cnf.Docker->DockerVersions : state::DockerVersions{};
  auto minAPI = base::Version::Parse(minimums.API);
  auto minEngine = base::Version::Parse(minimums.Engine);
  auto minContainerd = base::Version::Parse(minimums.Containerd);
  // All three minimums are checked before any is dereferenced below, so a bad configuration shows
  // up before the engine is queried.
  for (auto* v : {&minAPI, &minEngine, &minContainerd})
    if (!*v) return std::unexpected(v->error());

  auto api = base::Version::Parse(client.ClientVersion());
  if (!api) return std::unexpected(api.error());
  // Only a lower version fails; one equal to the minimum passes, here and for the components
  // below.
  if (*api < *minAPI)
    return std::unexpected(base::NewInstallerError("Docker API is not in correct version", "wrongVersionOfDockerAPI",
                                                   api->String(), minAPI->String()));

  auto engine = ReadEngineVersion(client, deadline);
  if (!engine) {
    // The real cause, be it a time limit, a refused request or a malformed answer, goes to the log
    // only. The caller gets the same "not running" error for each.
    base::LogError("{}", engine.error().Text());
    return std::unexpected(base::NewInstallerError("Docker is not running", "dockerIsNotRunning"));
  }
  for (const auto& [name, version] : engine->Components) {
    // Skipping other names before parsing means that a version text of an unrelated component
    // cannot fail the check.
    if (name != "Engine" && name != "containerd") continue;
    auto actual = base::Version::Parse(version);
    if (!actual) return std::unexpected(actual.error());
    if (name == "Engine" && *actual < *minEngine)
      return std::unexpected(base::NewInstallerError("Docker engine is not in correct version",
                                                     "wrongVersionOfDockerEngine", actual->String(),
                                                     minEngine->String()));
    if (name == "containerd" && *actual < *minContainerd)
      return std::unexpected(base::NewInstallerError("Docker containerD is not in correct version",
                                                     "wrongVersionOfContainerD", actual->String(),
                                                     minContainerd->String()));
  }
  return {};
}

// Runs compose without a subcommand and looks only at whether the command succeeded; the output
// serves the log.
std::expected<void, base::Error> CheckDockerComposeCommand(const base::CommandRunner& run) {
  auto r = run({"docker", "compose"});
  base::LogDebug("docker compose answered: {}", r.Output);
  if (!r.Ok())
    return std::unexpected(base::NewInstallerError("Docker compose command is not installed", "dockerComposeMissing"));
  return {};
}

// Existence of the path is the whole test; what lies in the cache folder is not read.
bool CheckCurrentInstalation(const state::Configuration& cnf) {
  base::LogDebug("Finding current config folder");
  bool found = base::FolderOrFileExists(cnf.General ? cnf.General->CacheFolder : "");
  if (found)
    base::LogDebug("Config folder found");
  else
    base::LogDebug("Config folder not found");
  return found;
}

// True when the own version is older than the remote one: remote 1.4.0 and own 1.3.2 give true,
// equal versions give false. A text that cannot be parsed is logged here and also returned as an
// error.
std::expected<bool, base::Error> CompareVersions(const std::string& remoteVersion, const std::string& ownVersion) {
  auto remote = base::Version::Parse(remoteVersion);
  base::LogDebug("Remote version of installer: {}", remoteVersion);
  if (!remote) {
    base::LogError("{}", remote.error().Text());
    return std::unexpected(remote.error());
  }
  auto own = base::Version::Parse(ownVersion);
  if (!own) {
    base::LogError("{}", own.error().Text());
    return std::unexpected(own.error());
  }
  base::LogDebug("Version of installer: {}", own->String());
  return *own < *remote;
}

// Returns normally when the installer is current or the user goes on with an older one. Callers
// must let base::Exit pass, since a refusal is not reported as an error value.
std::expected<void, base::Error> VerifyInstallationVersion(const std::string& installerVersion, terminal::UI& ui,
                                                           const std::string& ownVersion) {
  auto older = CompareVersions(installerVersion, ownVersion);
  if (!older)
    return std::unexpected(base::NewInstallerError("unableToParseInstallerVersion", "unableToParseInstallerVersion"));
  // The unchecked dereference relies on CompareVersions having parsed this same text above; keep
  // that order.
  std::string own = base::Version::Parse(ownVersion)->String();
  if (*older) {
    ui.Output("");
    ui.Output("infoVerifyInstallerVersion", own, installerVersion, terminal::WithInfoStyle());
    ui.Output("");
    // A failed input is treated as an empty answer, and AnswersNo alone decides whether that ends
    // the program.
    auto answer = ui.Input({"doYouWantToContinue", "info", false}).value_or("");
    ui.Output("");
    if (terminal::AnswersNo(answer)) throw base::Exit{1};
    return {};
  }
  ui.Output("latestInstallerVersion", own, terminal::WithSuccessStyle());
  return {};
}

}  // namespace vek::runtime
