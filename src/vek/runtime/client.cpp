/*
 * Carries out the installer's work on containers, volumes, images and networks as HTTP requests to
 * the Docker engine. Most requests pass through `call`, which turns an answer outside 2xx into an
 * error, and `callJSON`, which also checks the shape of the answer; the few that go to the client
 * directly give some failures a meaning of their own. Containers and volumes of the installation
 * are found by one membership label, networks by exact name. The deadline given to a method is
 * shared by all the requests it makes, so a long listing can use it up.
 */
#include "vek/runtime/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "vek/deploy/application.hpp"
#include "vek/runtime/engine_answer.hpp"

namespace vek::runtime {
namespace {

using json = nlohmann::json;

using kind = json::value_t;

// The engine takes filters as a JSON object of lists: filters("name", "vek") gives
// {"name":["vek"]}.
std::string filters(const std::string& key, const std::string& value) {
  return DumpJSON(json{{key, json::array({value})}});
}

// One engine call; an answer outside 2xx is a failure with the engine's message.
std::expected<EngineResponse, base::Error> call(const EngineAPI& api, const std::string& method,
                                                const std::string& path, const Query& query, Deadline ctx,
                                                const std::optional<std::string>& body = std::nullopt) {
  auto r = api.Do(method, path, query, body, {}, ctx);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  return r;
}

// The same, with the answer read as JSON whose top level is `top`.
std::expected<EngineAnswer, base::Error> callJSON(const EngineAPI& api, const std::string& method,
                                                  const std::string& path, kind top, const Query& query, Deadline ctx,
                                                  const std::optional<std::string>& body = std::nullopt) {
  auto r = call(api, method, path, query, ctx, body);
  if (!r) return std::unexpected(r.error());
  return EngineAnswer::Parse(method + " " + path, r->Body, top);
}

// The text `field` of every object in the answer's top-level list.
std::expected<std::vector<std::string>, base::Error> textOfEach(const EngineAnswer& answer, const json& list,
                                                                std::string_view field) {
  // One item whose field cannot be read fails the whole list, so a result has exactly one text per
  // item, in the list's order. NetworksNamed pairs two such results by index and depends on this.
  std::vector<std::string> out;
  for (const auto& item : list) {
    auto text = answer.Text(item, field);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

// Without a terminal the engine sends logs in frames: eight bytes of header, then the payload.
// Byte 0 names the stream and is passed over, so stdout and stderr come out merged in the order
// they were sent. With a terminal there are no headers, and cutting frames would eat log text. A
// tail shorter than a header is dropped.
std::string JoinLogFrames(std::string_view body, bool terminal) {
  if (terminal) return std::string(body);
  std::string out;
  while (body.size() >= 8) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])); };
    // Bytes 4 to 7 hold the payload's size, highest byte first: 0, 0, 1, 2 give 256 + 2 = 258. The
    // cast through unsigned char in `byte` keeps a byte of 0x80 or more from turning negative and
    // spoiling the sum.
    std::size_t size = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
    body.remove_prefix(8);
    // The last frame may be cut short; without this limit remove_prefix would run past the end of
    // the body.
    size = std::min(size, body.size());
    out.append(body.substr(0, size));
    body.remove_prefix(size);
  }
  return out;
}

// The engine's "key=value" form of a label filter: both the label and its value must match.
std::string MembershipFilter() { return std::string(deploy::kLabelPrefix) + "part-of=" + deploy::kPartOf; }

std::expected<std::vector<std::string>, base::Error> Docker::GetAll(Deadline ctx, bool all) {
  // With "all" at 0 the engine lists running containers only; stopped ones need 1.
  auto j = callJSON(*Client, "GET", "/containers/json", kind::array,
                    {{"all", all ? "1" : "0"}, {"filters", filters("label", MembershipFilter())}}, ctx);
  if (!j) return std::unexpected(j.error());
  return textOfEach(*j, j->Root(), "Id");
}

std::expected<std::vector<std::string>, base::Error> Docker::GetAllInStates(Deadline ctx,
                                                                            const std::vector<std::string>& states) {
  json filter = {{"label", json::array({MembershipFilter()})}};
  // No states given means no status filter, and with "all" set that lists containers in every
  // state rather than none.
  if (!states.empty()) filter["status"] = states;
  auto j =
      callJSON(*Client, "GET", "/containers/json", kind::array, {{"all", "1"}, {"filters", DumpJSON(filter)}}, ctx);
  if (!j) return std::unexpected(j.error());
  return textOfEach(*j, j->Root(), "Id");
}

namespace {

// Seconds and nanoseconds since the epoch, as the engine reads them in a query.
std::string engineSeconds(std::chrono::system_clock::time_point at) {
  // The fraction is padded to nine digits because it is read as decimals: 5 ns after second
  // 1700000000 must be "1700000000.000000005", since ".5" would mean half a second.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

// Adds to `one` what the listing does not tell. A member that is absent or of the wrong kind
// leaves the field as it was, so a container without a health check keeps the default health.
// `one.Image` must already hold the listing's image, as the test for an image ID below reads it.
void readRecord(const json& record, ContainerState& one) {
  if (auto restarts = record.find("RestartCount"); restarts != record.end() && restarts->is_number_integer())
    one.RestartCount = restarts->get<int>();
  if (auto state = record.find("State"); state != record.end() && state->is_object()) {
    if (auto started = state->find("StartedAt"); started != state->end() && started->is_string())
      one.StartedAt = EngineTime(started->get<std::string>());
    if (auto health = state->find("Health"); health != state->end() && health->is_object()) {
      if (auto status = health->find("Status"); status != health->end() && status->is_string())
        one.Health = status->get<std::string>();
      if (auto streak = health->find("FailingStreak"); streak != health->end() && streak->is_number_integer())
        one.FailingStreak = streak->get<int>();
    }
  }
  // A container whose tag has moved to another image is listed by its image's ID: the reference
  // it was made from is in its own configuration.
  if (one.Image.starts_with("sha256:"))
    if (auto config = record.find("Config"); config != record.end() && config->is_object())
      if (auto image = config->find("Image");
          image != config->end() && image->is_string() && !image->get_ref<const std::string&>().empty())
        one.Image = image->get<std::string>();
  if (auto host = record.find("HostConfig"); host != record.end() && host->is_object())
    if (auto policy = host->find("RestartPolicy"); policy != host->end() && policy->is_object())
      if (auto name = policy->find("Name"); name != policy->end() && name->is_string())
        one.RestartPolicy = name->get<std::string>();
}

// The engine's "die" events of containers matching `filter` from `since` to `until`, oldest first,
// each read as any answer of the engine. Bounded by `until`, the engine answers with what it
// holds and ends the answer at once.
std::expected<std::vector<EngineAnswer>, base::Error> dieEvents(const EngineAPI& api, json filter,
                                                                std::chrono::system_clock::time_point since,
                                                                std::chrono::system_clock::time_point until,
                                                                Deadline ctx) {
  // The caller's filter says whose events are wanted. The engine requires a match on each filter
  // key, so these two narrow it further instead of widening it.
  filter["type"] = {"container"};
  filter["event"] = {"die"};
  auto r = call(api, "GET", "/events",
                {{"since", engineSeconds(since)}, {"until", engineSeconds(until)}, {"filters", DumpJSON(filter)}}, ctx);
  if (!r) return std::unexpected(r.error());
  std::vector<EngineAnswer> events;
  // The engine answers /events with one JSON object after another, a line each, not with a JSON
  // list, so the body as a whole would not parse.
  std::stringstream lines(r->Body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto event = EngineAnswer::Parse("GET /events", line, kind::object);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace

// Makes one request for the listing and one more per container for its record. A listing entry
// without an ID or a state fails the whole call, while the other members are optional.
std::expected<std::vector<ContainerState>, base::Error> Docker::DescribeInStates(
    Deadline ctx, const std::vector<std::string>& states) {
  json filter = {{"label", json::array({MembershipFilter()})}};
  if (!states.empty()) filter["status"] = states;
  auto j =
      callJSON(*Client, "GET", "/containers/json", kind::array, {{"all", "1"}, {"filters", DumpJSON(filter)}}, ctx);
  if (!j) return std::unexpected(j.error());
  std::vector<ContainerState> out;
  // Everything from the one listing, so that name, state and exit code belong to the same
  // moment (a restarting container runs again a moment later, its exit code reset).
  for (const auto& item : j->Root()) {
    ContainerState one;
    auto id = j->Text(item, "Id");
    if (!id) return std::unexpected(id.error());
    one.Id = *id;
    auto state = j->Text(item, "State");
    if (!state) return std::unexpected(state.error());
    one.State = *state;
    // The name is settled from the weakest source to the strongest: the short ID, then the
    // engine's name, then compose's service label. Each later one overwrites the earlier, so the
    // order matters. Replica 1 of a service "api" is named "api", replica 2 "api-2".
    one.Name = one.Id.substr(0, 12);
    if (auto image = item.find("Image"); image != item.end() && image->is_string()) one.Image = *image;
    if (auto image = item.find("ImageID"); image != item.end() && image->is_string()) one.ImageID = *image;
    if (auto names = item.find("Names");
        names != item.end() && names->is_array() && !names->empty() && names->front().is_string()) {
      std::string name = names->front().get<std::string>();
      // The engine puts a slash before container names: "/vek-api-1" becomes "vek-api-1".
      one.Name = name.starts_with('/') ? name.substr(1) : name;
    }
    if (auto labels = item.find("Labels"); labels != item.end() && labels->is_object())
      if (auto service = labels->find("com.docker.compose.service"); service != labels->end() && service->is_string()) {
        one.Name = service->get<std::string>();
        // The replicas of a scaled service after the first are told apart by their number.
        if (auto number = labels->find("com.docker.compose.container-number");
            number != labels->end() && number->is_string() && number->get<std::string>() != "1")
          one.Name += "-" + number->get<std::string>();
      }
    // "Exited (3) 2 seconds ago", "Restarting (3) Less than a second ago"
    if (auto status = item.find("Status"); status != item.end() && status->is_string()) {
      const std::string& text = status->get_ref<const std::string&>();
      // atoi stops at the closing bracket, so "Exited (137) 2 hours ago" gives 137. A bracket that
      // holds a word, as in "Up 5 minutes (healthy)", gives 0.
      if (auto open = text.find('('); open != std::string::npos) one.ExitCode = std::atoi(text.c_str() + open + 1);
    }
    // The restarts, health and start time are only in the container's own record; one gone by
    // now has none.
    if (auto record = callJSON(*Client, "GET", "/containers/" + one.Id + "/json", kind::object, {}, ctx))
      readRecord(record->Root(), one);
    // The container is kept even when its record could not be read for whatever reason, a passed
    // deadline included; it then has only what the listing said.
    out.push_back(std::move(one));
  }
  return out;
}

std::expected<std::string, base::Error> Docker::Logs(Deadline ctx, const std::string& id, int lines) {
  // The container is looked up before its logs because the log answer is decoded by whether it has
  // a terminal. If the record does not say, the framed form is assumed.
  auto j = callJSON(*Client, "GET", "/containers/" + id + "/json", kind::object, {}, ctx);
  if (!j) return std::unexpected(j.error());
  bool terminal = false;
  if (auto config = j->Root().find("Config"); config != j->Root().end() && config->is_object())
    if (auto tty = config->find("Tty"); tty != config->end() && tty->is_boolean()) terminal = tty->get<bool>();
  auto r = call(*Client, "GET", "/containers/" + id + "/logs",
                {{"stdout", "1"}, {"stderr", "1"}, {"tail", std::to_string(lines)}}, ctx);
  if (!r) return std::unexpected(r.error());
  return JoinLogFrames(r->Body, terminal);
}

// Retries only while the engine reports active endpoints, which may clear shortly after the
// containers are gone; another error is returned at once. With 20 tries half a second apart after
// the first, it waits about 10 seconds, plus the requests themselves, which get no deadline. The
// test is on the engine's wording, so DeleteNetwork has to pass that message on.
std::expected<void, base::Error> DeleteUnusedNetwork(IClient& client, const std::string& id) {
  auto removed = client.DeleteNetwork(std::nullopt, id);
  for (int tries = 0; tries < 20 && !removed && removed.error().Text().find("active endpoints") != std::string::npos;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    removed = client.DeleteNetwork(std::nullopt, id);
  }
  // Still held when no container is: the engine has lost count of the network's endpoints, and
  // only a restart of the engine makes it count them again.
  if (!removed && removed.error().Text().find("active endpoints") != std::string::npos)
    return std::unexpected(base::Error::Wrap(
        "the engine still counts an endpoint on it that no container holds, which a restart of the Docker engine "
        "(systemctl restart docker) clears",
        removed.error()));
  return removed;
}

// Reads the exit code from the engine's events, not from the container's state, because a
// container that restarts loses its code there. The result is empty when it did not die since
// `since`, which is different from an exit code of 0.
std::expected<std::optional<int>, base::Error> Docker::LastExitCode(Deadline ctx, const std::string& id,
                                                                    std::chrono::system_clock::time_point since) {
  auto now = std::chrono::system_clock::now();
  // A start in the future makes an empty time span: nothing can have happened in it, so the engine
  // is not asked.
  if (since > now) return std::nullopt;
  auto events = dieEvents(*Client, {{"container", {id}}}, since, now, ctx);
  if (!events) return std::unexpected(events.error());
  std::optional<int> last;
  for (const auto& event : *events) {
    auto actor = event.Member(event.Root(), "Actor", kind::object);
    if (!actor) return std::unexpected(actor.error());
    auto attributes = event.Member(**actor, "Attributes", kind::object);
    if (!attributes) return std::unexpected(attributes.error());
    auto code = event.Text(**attributes, "exitCode");
    if (!code) return std::unexpected(code.error());
    int value = 0;
    // The whole text must be a number: for "3x" from_chars succeeds but stops at the x, short of
    // the end, and that is refused too.
    if (auto [end, ec] = std::from_chars(code->data(), code->data() + code->size(), value);
        ec != std::errc() || end != code->data() + code->size())
      return std::unexpected(base::Error(fmt::format("GET /events: the exit code \"{}\" is not a number", *code)));
    // Events come oldest first, so the last assignment wins: exits with 3 and then 0 give 0.
    last = value;
  }
  return last;
}

std::expected<std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>, base::Error>
Docker::DiedBetween(Deadline ctx, std::chrono::system_clock::time_point since,
                    std::chrono::system_clock::time_point until) {
  // One entry per death, not per container: a container that died twice in the time span is listed
  // twice, in the order of the events.
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> died;
  if (since > until) return died;
  auto events = dieEvents(*Client, {{"label", {MembershipFilter()}}}, since, until, ctx);
  if (!events) return std::unexpected(events.error());
  for (const auto& event : *events) {
    auto actor = event.Member(event.Root(), "Actor", kind::object);
    if (!actor) return std::unexpected(actor.error());
    auto id = event.Text(**actor, "ID");
    if (!id) return std::unexpected(id.error());
    std::chrono::system_clock::time_point at{};
    // The nanosecond time is preferred, as it keeps apart deaths within one second; whole seconds
    // are the fallback. The cast is needed because the system clock's tick is coarser than a
    // nanosecond in some standard libraries. An event with neither time fails the call, since it
    // could not be placed.
    if (auto nanos = event.Root().find("timeNano"); nanos != event.Root().end() && nanos->is_number_integer())
      at += std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanos->get<std::int64_t>()));
    else if (auto secs = event.Root().find("time"); secs != event.Root().end() && secs->is_number_integer())
      at += std::chrono::seconds(secs->get<std::int64_t>());
    else
      return std::unexpected(base::Error("engine: unexpected answer to GET /events: an event without its time"));
    died.emplace_back(*id, at);
  }
  return died;
}

// How far the engine's clock is ahead of this process's clock, negative when it is behind. Adding
// it to a local time gives the engine's time.
std::expected<std::chrono::system_clock::duration, base::Error> EngineClockOffset(const EngineAPI& api, Deadline ctx) {
  auto before = std::chrono::system_clock::now();
  auto answer = GetAnswer(api, "/info", {}, ctx, kind::object);
  auto after = std::chrono::system_clock::now();
  if (!answer) return std::unexpected(answer.error());
  auto text = answer->Text(answer->Root(), "SystemTime");
  if (!text) return std::unexpected(text.error());
  auto engine = EngineTime(*text);
  // The epoch itself stands for a time that could not be read; used as a real time it would give
  // an offset of decades.
  if (engine == std::chrono::system_clock::time_point{})
    return std::unexpected(base::Error(fmt::format("engine: its time \"{}\" cannot be read", *text)));
  // The engine is taken to have read its clock halfway through the request, which is wrong by at
  // most half the round trip. Asked at 100.0 s and answered at 100.4 s with an engine time of
  // 105.2 s, the offset is 105.2 - 100.2 = 5.0 s.
  return engine - (before + (after - before) / 2);
}

std::expected<std::vector<std::string>, base::Error> Docker::GetAllVolumes(Deadline ctx) {
  auto j = callJSON(*Client, "GET", "/volumes", kind::object, {{"filters", filters("label", MembershipFilter())}}, ctx);
  if (!j) return std::unexpected(j.error());
  // No volume at all is a null list.
  auto volumes = j->Optional(j->Root(), "Volumes", kind::array);
  if (!volumes) return std::unexpected(volumes.error());
  // Optional gives a null pointer for an absent list, so this test must come before the list is
  // dereferenced below.
  if (*volumes == nullptr) return std::vector<std::string>{};
  return textOfEach(*j, **volumes, "Name");
}

std::expected<void, base::Error> Docker::Stop(Deadline ctx, const std::string& id) {
  // A "t" of 0 gives the container no time to shut down before it is killed. The request goes to
  // the client directly because `call` would turn the 304 and 404 accepted below into errors.
  auto r = Client->Do("POST", "/containers/" + id + "/stop", {{"t", "0"}}, std::nullopt, {}, ctx);
  if (!r) return std::unexpected(r.error());
  // 304: it was not running; 404: it is gone already.
  if (r->Ok() || r->Status == 304 || r->Status == 404) return {};
  return std::unexpected(EngineError(*r));
}

std::expected<void, base::Error> Docker::StopAll(Deadline ctx) {
  auto ids = GetAll(ctx, true);
  if (!ids) return std::unexpected(ids.error());
  // Starts out as success and takes the first failure only. The loop goes on after it, so one
  // container that will not stop does not keep the others running.
  std::expected<void, base::Error> first;
  for (const auto& id : *ids)
    if (auto stopped = Stop(ctx, id); !stopped && first) first = stopped;
  return first;
}

// Reports a failed removal twice: as a line on the output stream and as the returned error. A
// caller that prints the error as well would show it double.
std::expected<void, base::Error> Docker::removePrinting(Deadline ctx, const std::string& path, const Query& query) {
  auto r = call(*Client, "DELETE", path, query, ctx);
  if (r) return {};
  out_ << "Error: " << r.error().Text() << '\n';
  return std::unexpected(r.error());
}

std::expected<void, base::Error> Docker::Delete(Deadline ctx, const std::string& id) {
  // "force" removes a container even while it runs, and "v" takes its anonymous volumes along.
  // Named volumes survive this and need DeleteVolume.
  return removePrinting(ctx, "/containers/" + id, {{"force", "1"}, {"v", "1"}, {"link", "0"}});
}

std::expected<void, base::Error> Docker::DeleteAll(Deadline ctx) {
  // Stopped containers are asked for too, as they would otherwise stay behind and hold on to their
  // names and volumes.
  auto ids = GetAll(ctx, true);
  if (!ids) return std::unexpected(ids.error());
  std::expected<void, base::Error> first;
  for (const auto& id : *ids)
    if (auto deleted = Delete(ctx, id); !deleted && first) first = deleted;
  return first;
}

std::expected<void, base::Error> Docker::DeleteVolume(Deadline ctx, const std::string& name) {
  return removePrinting(ctx, "/volumes/" + name, {{"force", "1"}});
}

std::expected<void, base::Error> Docker::DeleteAllVolumes(Deadline ctx) {
  auto names = GetAllVolumes(ctx);
  // Best effort: the result is success even when the volumes cannot be listed or one cannot be
  // removed. A failed removal shows only in the line DeleteVolume prints, so the result does not
  // prove that the volumes are gone.
  if (!names) return {};
  for (const auto& name : *names) std::ignore = DeleteVolume(ctx, name);
  return {};
}

std::expected<void, base::Error> Docker::DeleteImage(Deadline ctx, const std::string& name) {
  // With "noprune" at 0 the engine also removes untagged parent images that this removal leaves
  // unused.
  auto r = call(*Client, "DELETE", "/images/" + name, {{"force", "1"}, {"noprune", "0"}}, ctx);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The engine's name filter matches parts of names, so asking for "vek" also brings "vek_default";
// the comparison at the end keeps exact matches only. The engine can hold several networks of one
// name, hence a list of IDs.
std::expected<std::vector<std::string>, base::Error> Docker::NetworksNamed(Deadline ctx, const std::string& name) {
  auto j = callJSON(*Client, "GET", "/networks", kind::array, {{"filters", filters("name", name)}}, ctx);
  if (!j) return std::unexpected(j.error());
  auto names = textOfEach(*j, j->Root(), "Name");
  if (!names) return std::unexpected(names.error());
  auto ids = textOfEach(*j, j->Root(), "Id");
  if (!ids) return std::unexpected(ids.error());
  std::vector<std::string> exact;
  for (std::size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == name) exact.push_back((*ids)[i]);
  return exact;
}

bool Docker::IsNetworkExists(Deadline ctx, const std::string& name) {
  auto ids = NetworksNamed(ctx, name);
  if (!ids) {
    // A failed lookup is printed and then reads as "does not exist", so false alone does not prove
    // that the name is free.
    out_ << ids.error().Text() << '\n';
    return false;
  }
  return !ids->empty();
}

namespace {

// A network as GET /networks and GET /networks/{id} describe it; members of the wrong kind read as absent.
NetworkFacts readNetwork(const json& answer) {
  auto text = [](const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  NetworkFacts facts;
  facts.Id = text(answer, "Id");
  facts.Name = text(answer, "Name");
  facts.Driver = text(answer, "Driver");
  facts.Scope = text(answer, "Scope");
  if (auto ipam = answer.find("IPAM"); ipam != answer.end() && ipam->is_object())
    if (auto config = ipam->find("Config"); config != ipam->end() && config->is_array())
      for (const auto& pool : *config)
        if (pool.is_object() && !text(pool, "Subnet").empty()) facts.Subnets.push_back(text(pool, "Subnet"));
  if (auto containers = answer.find("Containers"); containers != answer.end() && containers->is_object()) {
    // Current engines name the attached containers only when a single network is inspected. A
    // network read through ListNetworks may therefore show none here although containers are
    // attached to it.
    facts.Containers = static_cast<int>(containers->size());
    for (const auto& [id, endpoint] : containers->items()) facts.ContainerIDs.push_back(id);
  }
  return facts;
}

}  // namespace

std::expected<std::optional<NetworkFacts>, base::Error> Docker::InspectNetwork(Deadline ctx, const std::string& name) {
  auto ids = NetworksNamed(ctx, name);
  if (!ids) return std::unexpected(ids.error());
  // An empty optional says that the engine answered and has no such network; an error says that
  // this is not known.
  if (ids->empty()) return std::optional<NetworkFacts>();
  auto r = Client->Do("GET", "/networks/" + ids->front(), {}, std::nullopt, {}, ctx);
  if (!r) return std::unexpected(r.error());
  if (!r->Ok()) return std::unexpected(EngineError(*r));
  // With exceptions turned off, text that is no JSON gives a discarded value, which is no object
  // either, so the one test below covers both cases.
  auto answer = json::parse(r->Body, nullptr, false);
  if (!answer.is_object())
    return std::unexpected(
        base::Error(fmt::format("GET /networks/{}: the engine's answer is no JSON object", ids->front())));
  NetworkFacts facts = readNetwork(answer);
  // The ID that was looked up is used, so it is set even if the answer leaves it out.
  facts.Id = ids->front();
  return std::optional<NetworkFacts>(std::move(facts));
}

std::expected<std::vector<NetworkFacts>, base::Error> Docker::ListNetworks(Deadline ctx) {
  auto answer = GetAnswer(*Client, "/networks", {}, ctx, json::value_t::array);
  if (!answer) return std::unexpected(answer.error());
  std::vector<NetworkFacts> networks;
  for (const auto& network : answer->Root())
    if (network.is_object()) networks.push_back(readNetwork(network));
  return networks;
}

// Never fails: whenever no digest can be had, the image ID is returned in its place. An image that
// was built locally and never pushed or pulled has no repository digest and ends there too.
std::string Docker::ImageDigest(Deadline ctx, const std::string& imageID) {
  if (imageID.empty()) return {};
  auto r = Client->Do("GET", "/images/" + imageID + "/json", {}, std::nullopt, {}, ctx);
  if (!r || !r->Ok()) return imageID;
  auto image = json::parse(r->Body, nullptr, false);
  if (!image.is_object()) return imageID;
  if (auto digests = image.find("RepoDigests"); digests != image.end() && digests->is_array())
    for (const auto& digest : *digests)
      if (digest.is_string()) {
        std::string text = digest.get<std::string>();
        auto at = text.find('@');
        // Only the part after the "@" is kept: "repo/app@sha256:ab" gives "sha256:ab". The first
        // text in the list decides.
        return at == std::string::npos ? text : text.substr(at + 1);
      }
  return imageID;
}

std::string Docker::GetNetworkID(Deadline ctx, const std::string& name) {
  auto ids = NetworksNamed(ctx, name);
  // An empty result covers both a missing network and a failed lookup; InspectNetwork tells them
  // apart.
  if (!ids || ids->empty()) return {};
  return ids->front();
}

std::expected<void, base::Error> Docker::DeleteNetwork(Deadline ctx, const std::string& id) {
  auto r = call(*Client, "DELETE", "/networks/" + id, {}, ctx);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, base::Error> Docker::CreateNetwork(Deadline, const std::string& name,
                                                              const std::string& subnet, bool ipv4Only) {
  // With no subnet and IPv4 only, the list stays empty and the engine picks a subnet from its own
  // pools. Otherwise it holds the given subnet, the fixed IPv6 one, or both, in that order.
  json pools = json::array();
  if (!subnet.empty()) pools.push_back({{"Subnet", subnet}});
  if (!ipv4Only) pools.push_back({{"Subnet", "fd00::/80"}});
  // The compose labels make the network look like one that compose created for its project, so a
  // search by those labels finds it.
  json body = {
      {"Name", name},
      {"CheckDuplicate", false},
      {"Driver", "bridge"},
      {"Internal", false},
      {"Attachable", false},
      {"EnableIPv6", !ipv4Only},
      {"IPAM", {{"Driver", "default"}, {"Config", pools}, {"Options", json::object()}}},
      {"Options", json::object()},
      {"Labels",
       {{"com.docker.compose.network", name},
        {"com.docker.compose.project", "vek"},
        {"com.docker.compose.version", "2.15.1"}}},
  };
  // Bounded by nothing but the engine, as the network is created once per installation.
  auto j = callJSON(*Client, "POST", "/networks/create", kind::object, {}, std::nullopt, DumpJSON(body));
  if (!j) return std::unexpected(j.error());
  return j->Text(j->Root(), "Id");
}

// Gives the second host address of the network's first usable IPv4 subnet, or an empty text when
// there is none or the network cannot be read. Create takes the empty text as "ask for no fixed
// address", so no failure here is reported.
std::string Docker::resolverAddress(Deadline ctx, const std::string& networkID) {
  auto j = callJSON(*Client, "GET", "/networks/" + networkID, kind::object, {}, ctx);
  if (!j) return {};
  auto ipam = j->Optional(j->Root(), "IPAM", kind::object);
  // If IPAM is absent or malformed, `pools` takes over that null or error, and the next line
  // handles it together with an absent list.
  auto pools = ipam && *ipam ? j->Optional(**ipam, "Config", kind::array) : ipam;
  if (!pools || !*pools) return {};
  for (const auto& pool : **pools) {
    auto subnet = j->Optional(pool, "Subnet", kind::string);
    if (!subnet || !*subnet) continue;
    std::string text = (*subnet)->get<std::string>();
    auto slash = text.find('/');
    in_addr base{};
    // Parsing as AF_INET also sorts out IPv6 subnets, such as the one CreateNetwork adds.
    if (slash == std::string::npos || ::inet_pton(AF_INET, text.substr(0, slash).c_str(), &base) != 1) continue;
    int bits = std::atoi(text.c_str() + slash + 1);
    // A /30 has four addresses, so the one at offset 2 is its last usable host; a /31 or /32 has
    // no such address. A prefix of 0, which atoi also gives for text without digits, would shift
    // by 32 bits below, which is undefined.
    if (bits < 1 || bits > 30) continue;
    std::uint32_t mask = bits == 32 ? ~0u : ~((1u << (32 - bits)) - 1);
    // The sum is done in host byte order and turned back for the network. For a /24 the mask
    // clears the lowest 8 bits and adding 2 gives host 2, even if the subnet was written with host
    // bits set.
    in_addr address{htonl((ntohl(base.s_addr) & mask) + 2)};
    char out[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, out, sizeof out);
    return out;
  }
  return {};
}

// Creates and starts the component's container and returns its ID. An empty text means that no
// attempt succeeded; the engine's reason is not passed on.
std::string Docker::Create(Deadline ctx, Component& component) {
  ContainerConfig config;
  HostConfig host;
  Converter->Convert(component, config);
  Converter->Convert(component, host);
  // The engine expects the container's settings at the top level of the body with the host's
  // settings nested inside, so the first conversion forms the body and the second becomes a member
  // of it.
  json body = config.Value;
  body["HostConfig"] = host.Value;
  const std::string& networkID = component.GetNetwotkOptions().NetworkID;
  const std::string& networkName = component.GetNetwotkOptions().Name;
  // The engine honours a fixed address only through the endpoint's IPAM settings, and only on
  // a network whose subnet was configured: the second address of the checkpoint's subnet is
  // asked for, and without it the engine's choice stands.
  std::string address = resolverAddress(ctx, networkID);
  std::vector<json> endpoints;
  if (!address.empty()) endpoints.push_back({{"NetworkID", networkID}, {"IPAMConfig", {{"IPv4Address", address}}}});
  // The attempt without an address always comes last; when no address was found it is the only
  // one.
  endpoints.push_back({{"NetworkID", networkID}});
  for (const auto& endpoint : endpoints) {
    // Written anew in each round, so the second attempt carries nothing of the address asked for
    // in the first.
    body["NetworkingConfig"] = {{"EndpointsConfig", {{networkName.empty() ? networkID : networkName, endpoint}}}};
    auto j = callJSON(*Client, "POST", "/containers/create", kind::object, {{"name", component.GetContainerName()}},
                      ctx, DumpJSON(body));
    if (!j) continue;
    auto created = j->Text(j->Root(), "Id");
    if (!created) return {};
    std::string id = *created;
    // The engine assigns the address at the start, so a taken one shows here and not at creation.
    // The container made in this round must then be deleted: the next round uses the same name,
    // which the engine refuses while a container has it.
    auto started = call(*Client, "POST", "/containers/" + id + "/start", {}, ctx);
    if (started) return id;
    // The address may be taken on a network in use: try again without it.
    std::ignore = call(*Client, "DELETE", "/containers/" + id, {{"force", "1"}}, ctx);
  }
  return {};
}

std::expected<std::string, base::Error> Docker::GetContainerIP(Deadline ctx, const std::string& id,
                                                               const std::string& network) {
  auto j = callJSON(*Client, "GET", "/containers/" + id + "/json", kind::object, {}, ctx);
  if (!j) return std::unexpected(j.error());
  auto settings = j->Member(j->Root(), "NetworkSettings", kind::object);
  if (!settings) return std::unexpected(settings.error());
  auto networks = j->Optional(**settings, "Networks", kind::object);
  if (!networks) return std::unexpected(networks.error());
  // Starts as null and not as an error, so a container with no networks at all and one attached
  // only to others end in the same "not attached" message below.
  std::expected<const json*, base::Error> checkpoint = nullptr;
  // The engine keys this table by network name, so `network` has to be the name; an ID would not
  // be found.
  if (*networks) checkpoint = j->Optional(**networks, network, kind::object);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (*checkpoint == nullptr)
    return std::unexpected(base::Error(fmt::format("container {} is not attached to {}", id, network)));
  return j->Text(**checkpoint, "IPAddress");
}

std::expected<std::unique_ptr<Docker>, base::Error> NewDockerClient(std::shared_ptr<runtime::Converter> converter,
                                                                    const base::Env& env, std::ostream& out) {
  auto api = EngineAPI::FromEnv(env);
  if (!api) return std::unexpected(api.error());
  return std::make_unique<Docker>(*api, std::move(converter), out);
}

}  // namespace vek::runtime
