/*
 * Works out, without changing the engine, what a command would do to the host, and records it as
 * steps in a Plan. PlanDeployment renders the new values in memory, then plans images, network,
 * services and files in that order. The service part compares a description of what is wanted with
 * what runs: PlanContainers feeds PlanServices from compose's own output, and PlanStack feeds
 * PlanStackServices from a resolved stack file. Tools that need real files read them from a
 * ScratchFolder that lives as long as the function that made it. A returned error means the plan
 * could not be worked out, while a step with the action "refuse" is part of a finished plan.
 */
#include "vek/actions/plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "vek/actions/deployer.hpp"
#include "vek/actions/image_room.hpp"
#include "vek/actions/network_decision.hpp"
#include "vek/actions/rendering.hpp"
#include "vek/actions/swarm_stack.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/process.hpp"
#include "vek/base/scratch.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/secrets.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/data_root.hpp"
#include "vek/runtime/deployed.hpp"
#include "vek/runtime/engine_answer.hpp"
#include "vek/runtime/image_archive.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::actions {
namespace {

using json = nlohmann::json;

// A folder of this run's own for the files compose and diff read; gone with the object, or at
// the exit of a run a signal ends first.
struct ScratchFolder {
  // Empty when the folder could not be made; Failure then holds the reason. The constructor sets
  // one of the two.
  std::string Path;
  std::string Failure;
  // In the root-only runtime folder: the rendered files hold secrets, and a run killed
  // outright leaves them to the next run's clean-up, never to other users.
  explicit ScratchFolder(const base::Env& env) {
    auto made = base::MakePrivateScratch(env, "vek-plan");
    if (made)
      Path = *made;
    else
      Failure = made.error().Text();
  }
  // Pass the object by reference: a copy's destructor would remove the folder while the first
  // object still uses it.
  ~ScratchFolder() {
    if (!Path.empty()) base::RemoveNow(Path);
  }
  // Reports the constructor's failure as well, so a caller that writes first needs no separate
  // check of Path. Files are 0600 because the rendered text can hold secrets.
  std::expected<void, base::Error> Write(const std::string& name, const std::string& text) const {
    if (Path.empty()) return std::unexpected(base::Error("no scratch folder could be made: " + Failure));
    return base::WriteFile(Path + "/" + name, text, 0600, base::Durability::Transient);
  }
};

// A fixed point in time, not a duration: call it anew for each engine request, or a later request
// gets only what is left of the 30 seconds.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

// `before` against `after` as `diff -u` shows them under `name`; empty when they are the same.
std::string unifiedDiff(const ScratchFolder& scratch, const std::string& name, const std::string& before,
                        const std::string& after) {
  if (before == after) return "";
  // The names "before" and "after" are reused by each call, so the files of one comparison are
  // overwritten by the next.
  if (!scratch.Write("before", before) || !scratch.Write("after", after)) return "";
  auto r = base::RunProcess({"diff", "-u", "--label", "deployed/" + name, "--label", "planned/" + name,
                             scratch.Path + "/before", scratch.Path + "/after"},
                            {.Timeout = std::chrono::seconds(20)});
  // diff exits with 1 when the files differ, which is the one result expected here, as equal texts
  // returned earlier. Anything else is a failure to compare; it costs the plan its diff but not
  // its steps.
  if (r.ExitCode != 1) {
    base::LogWarning("The rendered {} cannot be compared: {}", name, r.Failure);
    return "";
  }
  return r.Output;
}

// Runs `compose config` twice over the files in `scratch`, once for images and replicas and once
// for the hashes, and joins the two by service name. The caller must have written both .env and
// docker-compose.yaml there first.
std::expected<std::map<std::string, ComposeService>, base::Error> composeServices(
    Installer& installer, const ScratchFolder& scratch, const std::vector<std::string>& profiles) {
  const std::string& app = installer.Configuration->General->AppPath;
  const auto& timeout = installer.Configuration->Docker->ComposeCommandTimeout;
  std::vector<std::string> base{
      "compose",    "--project-directory", app, "--file", scratch.Path + "/docker-compose.yaml",
      "--env-file", scratch.Path + "/.env"};
  // `--profile` is an option of compose itself, so it has to stand before the subcommand that
  // args() appends.
  for (const auto& profile : profiles) base.insert(base.end(), {"--profile", profile});
  auto args = [&base](std::initializer_list<std::string> more) {
    std::vector<std::string> all = base;
    all.insert(all.end(), more);
    return all;
  };
  // Run from the scratch folder: on a fresh host the application folder does not exist yet, and a
  // plan makes nothing (the project directory names the project and resolves paths; it need not exist).
  auto resolved =
      runtime::RunCompose(args({"config", "--format", "json"}), scratch.Path, timeout, installer.ProcessEnv);
  if (!resolved) return std::unexpected(resolved.error());
  auto hashes = runtime::RunCompose(args({"config", "--hash", "*"}), scratch.Path, timeout, installer.ProcessEnv);
  if (!hashes) return std::unexpected(hashes.error());
  // Compose may print warnings before the document.
  auto document = json::parse(resolved->substr(std::min(resolved->find('{'), resolved->size())), nullptr, false);
  // Output without a "{" becomes an empty string above, and the parse is told not to throw, so
  // empty or broken JSON arrives here as a discarded value, fails is_object() and becomes this
  // error.
  if (!document.is_object() || !document.contains("services") || !document["services"].is_object())
    return std::unexpected(base::Error("docker compose config gave no services"));
  auto hashOf = runtime::ReadServiceHashes(*hashes);
  std::map<std::string, ComposeService> out;
  for (const auto& [name, service] : document["services"].items()) {
    ComposeService one;
    if (service.contains("image") && service["image"].is_string()) one.Image = service["image"];
    // Without an integer deploy.replicas the default of 1 stays. A value of 0 is kept, and
    // PlanServices then removes each container of the service.
    if (auto replicas = service.find("deploy"); replicas != service.end() && replicas->is_object())
      if (auto count = replicas->find("replicas"); count != replicas->end() && count->is_number_integer())
        one.Replicas = count->get<int>();
    // A service without a reported hash gets an empty one, which differs from the hash on a
    // labelled container and so plans a re-creation.
    one.Hash = hashOf.contains(name) ? hashOf.at(name) : "";
    out[name] = std::move(one);
  }
  return out;
}

}  // namespace

// Walks the containers of each wanted service in order, then fills up the missing replicas, then
// removes the services nobody wants. With 2 replicas wanted and 3 containers running, the first
// two are compared and the third is removed; with 1 running, that one is compared and "web-2" is
// created for a service "web".
void PlanServices(const std::map<std::string, ComposeService>& wanted,
                  const std::vector<runtime::DeployedContainer>& running, Plan& plan) {
  std::map<std::string, std::vector<const runtime::DeployedContainer*>> byService;
  // The pointers refer into `running`, which must stay unchanged while they are in use. Pushing in
  // list order keeps the order the replica count below relies on.
  for (const auto& c : running) byService[c.Service].push_back(&c);
  for (const auto& [name, service] : wanted) {
    // operator[] adds an empty list for a wanted service with no containers. The removal loop at
    // the end is not affected, since it looks only at names missing from `wanted`.
    const auto& containers = byService[name];
    int index = 0;
    for (const auto* c : containers) {
      ++index;
      // The position in the list decides, not the number in the container's name: with containers
      // 2 and 3 left and 1 replica wanted, 2 is kept or re-created and 3 is removed.
      if (index > service.Replicas) {
        plan.Add("service", "remove", c->Name(),
                 service.Replicas == 0 ? "the values run no replica of it" : "beyond the replicas the values ask for");
        continue;
      }
      // The hash decides and the image only words the reason. With equal hashes the image IDs are
      // compared next, but only if both are known, so an empty ID never causes a re-creation. The
      // IDs shown are cut to 19 characters: "sha256:" and 12 digits.
      if (c->ConfigHash != service.Hash) {
        std::string why = c->Image != service.Image
                              ? fmt::format("image {} → {}", c->Image, service.Image)
                              : std::string("its configuration changed (environment, mounts or settings)");
        plan.Add("service", "recreate", c->Name(), why);
      } else if (!service.ImageID.empty() && !c->ImageID.empty() && c->ImageID != service.ImageID) {
        // Compose labels each container with its image's ID and makes it anew when the tag names
        // another one (an image rebuilt under the same tag).
        plan.Add("service", "recreate", c->Name(),
                 fmt::format("its image changes under the same tag: {} names {}, the container runs {}", service.Image,
                             service.ImageID.substr(0, 19), c->ImageID.substr(0, 19)));
      } else if (c->State != "running") {
        // Reached only when the configuration and the known image IDs agree, so starting the
        // existing container is enough.
        plan.Add("service", "start", c->Name(), fmt::format("unchanged, {}", c->State));
      } else {
        plan.Add("service", "keep", c->Name(), "unchanged and running");
      }
    }
    // `index` now equals the number of containers found, so the loop does not run when there are
    // enough. For "web" with 2 replicas and no containers it adds "web", not on the engine, and
    // "web-2", a further replica.
    for (int number = index + 1; number <= service.Replicas; ++number)
      plan.Add("service", "create", number > 1 ? fmt::format("{}-{}", name, number) : name,
               containers.empty() && number == 1 ? fmt::format("not on the engine (image {})", service.Image)
                                                 : "a replica more than the engine runs");
  }
  for (const auto& [name, containers] : byService)
    if (!wanted.contains(name))
      for (const auto* c : containers)
        plan.Add("service", "remove", c->Name(), "not part of the checkpoint's profile and values any more");
}

// Anything but "keep" counts, "refuse" included, so callers that need to tell a refusal from a
// change must also ask Refusal(). An empty plan gives false.
bool Plan::Changes() const {
  return std::ranges::any_of(Steps, [](const PlanStep& s) { return s.Action != "keep"; });
}

void LogPlan(const Plan& plan) {
  // Only the steps are logged; the diff stays in the plan.
  for (const auto& step : plan.Steps)
    base::LogInfo("Plan of {}: {} {} {}: {}", plan.Command, step.Area, step.Action, step.Subject, step.Why);
}

void PlanNetworkDecision(const NetworkDecision& decision, Plan& plan) {
  plan.Add("network", NetworkAction(decision), decision.Name, decision.Why);
}

// The pointer refers into Steps, so it is valid only until the next Add, which may move the steps,
// or the end of the plan.
const PlanStep* Plan::Refusal() const {
  auto found = std::ranges::find_if(Steps, [](const PlanStep& s) { return s.Action == "refuse"; });
  return found == Steps.end() ? nullptr : &*found;
}

namespace {

// The images the checkpoint needs that the engine lacks: pulled (with their size and the room
// on the data root, as the run's room check weighs them), refused when the registry does not
// have them, or left to compose; none for those a bundle loads.
std::expected<void, base::Error> planImages(Installer& installer, const DeploymentPlanInputs& inputs, Plan& plan) {
  // Stands in for a record without agents, so that ImagesNeeded is given a real object and not
  // null.
  static const service::Agents none;
  // The planned record wins over the cache, because the command may need images for agents the
  // cache does not list yet.
  const state::Cache record = inputs.Record ? *inputs.Record : installer.Cache->Get();
  auto images = inputs.BeforeEnrolment
                    ? ImagesBeforeEnrolment(installer, inputs.Values)
                    : ImagesNeeded(installer, inputs.Values, record.Agents ? record.Agents.get() : &none);
  auto missing = runtime::MissingImages(images, *installer.Client->GetClient());
  if (!missing) return std::unexpected(missing.error());
  // Done before the room is measured, so bundled images add nothing to the weight and are not
  // looked up in the registry.
  std::erase_if(*missing, [&](const std::string& image) {
    return std::ranges::find(inputs.Loaded, image) != inputs.Loaded.end();
  });
  // Counts an image once even if several services use it.
  std::set<std::string> distinct(images.begin(), images.end());
  // When a bundle is loaded and nothing else is missing, no image step is added at all.
  if (missing->empty() && inputs.Loaded.empty())
    plan.Add("images", "keep", fmt::format("{} images", distinct.size()), "all on the engine");
  if (missing->empty()) return {};
  // Starts as an error so that, for a command that does not pull, each `if (room)` below is
  // skipped. A failed measurement behaves the same way: the pulls are still planned, without
  // sizes, and the data root step tells the reason.
  std::expected<Room, base::Error> room = std::unexpected(base::Error("not weighed"));
  if (inputs.Pulls) room = MeasureRoom(installer, *missing);
  for (const auto& image : *missing) {
    if (room)
      if (auto absent = room->Absent.find(image); absent != room->Absent.end()) {
        // The loop goes on after a refusal, so the plan names every absent image and not just the
        // first.
        plan.Add("images", "refuse", image, "not in the registry for this platform: " + absent->second);
        continue;
      }
    std::string why = !inputs.Pulls ? "not on the engine: compose pulls it when it starts the service"
                      : inputs.BeforeEnrolment
                          ? "not on the engine; pulled after the enrolment when the station's agents need it"
                          : "not on the engine";
    if (room)
      if (auto size = room->ImageBytes.find(image); size != room->ImageBytes.end())
        why += fmt::format(" ({} compressed)", base::ByteSize(size->second));
    plan.Add("images", "pull", image, why);
  }
  // Compose does the pulling in this case and nothing was weighed, so there is no data root step
  // to give.
  if (!inputs.Pulls) return {};
  // Unknown free space is a "keep" that says so, not a refusal. Only a measured shortage refuses:
  // with 6 GB needed, 5 GB free refuses and exactly 6 GB free is enough.
  if (room && !room->FreeUnknown.empty())
    plan.Add("images", "keep", "data root", "its free space cannot be learned: " + room->FreeUnknown);
  else if (room)
    plan.Add("images", room->Free >= room->Needed ? "keep" : "refuse", room->DataRoot,
             fmt::format("the missing images weigh {} compressed and need {}; {} free",
                         base::ByteSize(room->Compressed), base::ByteSize(room->Needed), base::ByteSize(room->Free)));
  else
    plan.Add("images", "keep", "data root", "its free space cannot be learned: " + room.error().Text());
  return {};
}

// The network the services join: as the command decided it, or the one it needs.
std::expected<void, base::Error> planNetwork(Installer& installer, const DeploymentPlanInputs& inputs, Plan& plan) {
  // A decision the command has already taken must be used as it is, since the engine may not show
  // that network yet.
  if (inputs.Network) {
    PlanNetworkDecision(*inputs.Network, plan);
    return {};
  }
  auto decision = ReadNetworkDecision(installer, "", false);
  if (!decision) return std::unexpected(decision.error());
  PlanNetworkDecision(*decision, plan);
  return {};
}

// The rendered files, and what changes in them against those last deployed, secrets masked.
void planFiles(Installer& installer, const ScratchFolder& scratch, const std::optional<Rendered>& before,
               const Rendered& after, Plan& plan) {
  const std::string& app = installer.Configuration->General->AppPath;
  // Compares the unmasked texts, so a changed password still gives a "write" step even where
  // masking hides the change from the diff.
  if (!before || before->Env != after.Env || before->Compose != after.Compose)
    plan.Add("files", "write", app + "/.env, " + app + "/docker-compose.yaml",
             "rendered for compose; removed again once the services run");
  if (!before) return;
  auto secrets = installer.KnownSecrets();
  // Two passes: in .env the lines of secret settings are masked first, then each secret the
  // installer knows is masked wherever it stands. This happens before unifiedDiff, so its scratch
  // files and its output carry the masked text.
  auto masked = [&secrets](const std::string& text, bool envFile) {
    return base::MaskEach(envFile ? deploy::MaskSecretEnvLines(text) : text, secrets);
  };
  // Pointers avoid copying the rendered texts; `before` and `after` outlive the loop. The .env
  // part comes first in the diff.
  for (const auto& [name, then, now] : {std::tuple{".env", &before->Env, &after.Env},
                                        std::tuple{"docker-compose.yaml", &before->Compose, &after.Compose}}) {
    bool envFile = std::string_view(name) == ".env";
    plan.Diff += unifiedDiff(scratch, name, masked(*then, envFile), masked(*now, envFile));
  }
}

}  // namespace

// An error ends the planning at once, and the steps added until then stay in `plan`. A "refuse"
// step does not end it: the later parts are still planned, and the caller looks for the refusal.
std::expected<void, base::Error> PlanDeployment(Installer& installer, const DeploymentPlanInputs& inputs, Plan& plan) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  // Holds a pointer into inputs.Record, so it must not outlive `inputs`.
  const RenderInputs render{inputs.Public, inputs.DNSIP, inputs.Kerberos, "",
                            inputs.Record ? &*inputs.Record : nullptr};
  // Takes the messages of both renderings; a plan does not show them.
  std::ostringstream told;
  std::optional<Rendered> before;
  // If the old values no longer render, `before` stays empty and the plan goes on as if there were
  // nothing to compare with. The new values must render, or there is no plan.
  if (inputs.Before) {
    RenderInputs as = render;
    as.Kerberos = false;  // the krb5 mounts of an earlier `update kerberos` come from its files
    as.Record = nullptr;  // as deployed: the cache as it is
    if (auto rendered = renderDeployment(installer, *inputs.Before, as, told)) before = std::move(*rendered);
  }
  auto after = renderDeployment(installer, inputs.Values, render, told);
  if (!after) return std::unexpected(after.error());
  // Used here only for the diff; PlanContainers and PlanStack make folders of their own.
  ScratchFolder scratch(installer.ProcessEnv);
  if (scratch.Path.empty()) return std::unexpected(base::Error("no scratch folder could be made for the plan"));

  if (auto images = planImages(installer, inputs, plan); !images) return images;
  if (auto network = planNetwork(installer, inputs, plan); !network) return network;
  std::vector<std::string> profiles{runtime::ProfileFor(inputs.Public)};
  if (auto planned = installer.Deploy->PlanServices(installer, inputs.Values, after->Env, after->Compose, profiles,
                                                    inputs.Retags, plan);
      !planned)
    return planned;
  planFiles(installer, scratch, before, *after, plan);
  return {};
}

// Turns the rendered texts into wanted services, adds the image ID each reference will name, and
// hands them to PlanServices with the containers listed from the engine.
std::expected<void, base::Error> PlanContainers(Installer& installer, const std::string& env,
                                                const std::string& compose, const std::vector<std::string>& profiles,
                                                const std::map<std::string, std::string>& retags, Plan& plan) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  ScratchFolder scratch(installer.ProcessEnv);
  // Also catches a scratch folder that could not be made, as Write returns that failure.
  if (auto written = scratch.Write(".env", env); !written) return written;
  if (auto written = scratch.Write("docker-compose.yaml", compose); !written) return written;
  auto services = composeServices(installer, scratch, profiles);
  if (!services) return std::unexpected(services.error());
  for (auto& [name, service] : *services) {
    // Must come before the engine is asked: until the command moves the tag, the engine still
    // gives the old image's ID, and the plan would say "keep" for a container that is about to be
    // re-created.
    if (auto moved = retags.find(service.Image); moved != retags.end()) {
      service.ImageID = moved->second;
      continue;
    }
    auto facts = runtime::InspectImage(*installer.Client->GetClient(), service.Image);
    if (!facts) return std::unexpected(facts.error());
    // An image the engine lacks is no error. Its ID stays empty, and PlanServices then goes by the
    // hash alone.
    if (*facts) service.ImageID = (*facts)->ID;
  }
  auto running = runtime::ListDeployed(*installer.Client->GetClient(), soon());
  if (!running) return std::unexpected(running.error());
  PlanServices(*services, *running, plan);
  return {};
}

// Uses the same compose calls as the plan and drops the services, keeping only the error. A
// document without services is therefore refused too. No engine client is needed.
std::expected<void, base::Error> CheckComposeAccepts(Installer& installer, const std::string& env,
                                                     const std::string& compose,
                                                     const std::vector<std::string>& profiles) {
  ScratchFolder scratch(installer.ProcessEnv);
  if (auto written = scratch.Write(".env", env); !written) return written;
  if (auto written = scratch.Write("docker-compose.yaml", compose); !written) return written;
  auto services = composeServices(installer, scratch, profiles);
  if (!services) return std::unexpected(services.error());
  return {};
}

// Brings the file into the form PlanStackServices compares: one entry per service, with its
// environment as sorted "KEY=value" strings.
std::expected<std::vector<runtime::StackServiceSpec>, base::Error> ReadStackFile(const std::string& yaml) {
  auto document = deploy::ParseYAML(yaml);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object() || !document->contains("services") || !(*document)["services"].is_object())
    return std::unexpected(base::Error("the stack file has no services"));
  std::vector<runtime::StackServiceSpec> out;
  for (const auto& [name, service] : (*document)["services"].items()) {
    // A service with no body, such as a bare "web:", is left out of the result.
    if (!service.is_object()) continue;
    runtime::StackServiceSpec one;
    one.Name = name;
    if (auto image = service.find("image"); image != service.end() && image->is_string()) one.Image = *image;
    // Compose allows the environment as a mapping or as a list; both end up as the same kind of
    // strings.
    if (auto env = service.find("environment"); env != service.end() && env->is_object()) {
      // A null value gives the bare key. Strings are taken without quotes and other types as JSON
      // text, so PORT: 8080 and PORT: "8080" both become "PORT=8080" and do not show as a change.
      for (const auto& [key, value] : env->items())
        one.Env.push_back(value.is_null() ? key
                                          : key + "=" + (value.is_string() ? value.get<std::string>() : value.dump()));
    } else if (env != service.end() && env->is_array()) {
      for (const auto& entry : *env)
        if (entry.is_string()) one.Env.push_back(entry.get<std::string>());
    }
    // PlanStackServices compares with a set algorithm that needs sorted input; file order would
    // give false differences.
    std::ranges::sort(one.Env);
    // Read as a double and cut to an int, so a count written as 2.0 gives 2.
    if (auto deployed = service.find("deploy"); deployed != service.end() && deployed->is_object())
      if (auto count = deployed->find("replicas"); count != deployed->end() && count->is_number())
        one.Replicas = static_cast<int>(count->get<double>());
    out.push_back(std::move(one));
  }
  return out;
}

// Matches services by name and gathers all differences of one service into a single "update" step,
// joined with "; ".
void PlanStackServices(const std::vector<runtime::StackServiceSpec>& wanted,
                       const std::vector<runtime::StackServiceSpec>& running, Plan& plan) {
  // Cuts at the first "=", so "A=b=c" gives "A". An entry without "=" is its own key, as find then
  // returns npos.
  auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (const auto& service : wanted) {
    auto now = std::ranges::find(running, service.Name, &runtime::StackServiceSpec::Name);
    if (now == running.end()) {
      plan.Add("service", "create", service.Name, fmt::format("not in the stack (image {})", service.Image));
      continue;
    }
    std::vector<std::string> changes;
    if (now->Image != service.Image) changes.push_back(fmt::format("image {} → {}", now->Image, service.Image));
    std::vector<std::string> differing, keys;
    // Both lists must be sorted. With A=1, B=2 running and A=1, B=3, C=4 wanted, the entries left
    // are B=2, B=3 and C=4. B appears twice because its value changed, so the loop below reduces
    // them to the keys B and C.
    std::ranges::set_symmetric_difference(now->Env, service.Env, std::back_inserter(differing));
    for (const auto& entry : differing)
      if (std::ranges::find(keys, keyOf(entry)) == keys.end()) keys.push_back(keyOf(entry));
    std::ranges::sort(keys);
    // Names the keys only, since this text goes into the log with the plan.
    if (!keys.empty()) changes.push_back("environment: " + fmt::format("{}", fmt::join(keys, ", ")));
    if (now->Replicas != service.Replicas)
      changes.push_back(fmt::format("replicas {} → {}", now->Replicas, service.Replicas));
    if (changes.empty())
      plan.Add("service", "keep", service.Name, "its definition is the same");
    else
      plan.Add("service", "update", service.Name, fmt::format("{}", fmt::join(changes, "; ")));
  }
  // Catches what the first loop cannot see: services that run but have no wanted counterpart.
  for (const auto& service : running)
    if (std::ranges::find(wanted, service.Name, &runtime::StackServiceSpec::Name) == wanted.end())
      plan.Add("service", "remove", service.Name, "not part of the checkpoint's profile and values any more");
}

std::expected<void, base::Error> PlanStack(Installer& installer, const deploy::Values& values, const std::string& env,
                                           const std::string& compose, const std::vector<std::string>& profiles,
                                           Plan& plan) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  ScratchFolder scratch(installer.ProcessEnv);
  if (auto written = scratch.Write(".env", env); !written) return written;
  if (auto written = scratch.Write("docker-compose.yaml", compose); !written) return written;
  // Reads the two files just written, so the writes must come first and `scratch` must live until
  // this returns.
  auto stack = ResolveStack(installer, values, profiles, scratch.Path);
  if (!stack) return std::unexpected(stack.error());
  auto wanted = ReadStackFile(stack->YAML);
  if (!wanted) return std::unexpected(wanted.error());
  auto running = runtime::StackSpecs(*installer.Client->GetClient(), soon());
  if (!running) return std::unexpected(running.error());
  PlanStackServices(*wanted, *running, plan);
  return {};
}

std::expected<void, base::Error> PlanRemoval(Installer& installer, bool volumes, Plan& plan) {
  if (!installer.Client) return std::unexpected(base::Error(installer.ClientError));
  auto states = installer.Client->DescribeInStates(soon(), {});
  if (!states) return std::unexpected(states.error());
  // This step keeps the plan from being empty, and as a "keep" it leaves Changes() false.
  if (states->empty()) plan.Add("service", "keep", "none", "the engine runs no container of the checkpoint");
  for (const auto& s : *states) plan.Add("service", "remove", s.Name, s.State);
  if (!volumes) return {};
  if (auto found = installer.Client->GetAllVolumes(soon()))
    for (const auto& volume : *found) plan.Add("volume", "remove", volume, "the checkpoint's data (--prune)");
  return {};
}

}  // namespace vek::actions
