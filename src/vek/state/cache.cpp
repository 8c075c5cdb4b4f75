/*
 * Turns the installation record into JSON text and back, and keeps it in one file between runs.
 * Encode and LogText share one encoder, which differs only by a `masked` flag; the values trees
 * are spliced into its output as ready text. ParseCache is the way back and File::Read puts it
 * behind a lock, while File::Write first checks that the trees would pass the same depth limit.
 * Storage sits above the driver and keeps the last good record. When its Get fails to read, it
 * remembers the error and refuses writes until a later Load or Read succeeds.
 */
#include "vek/state/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/secrets.hpp"

namespace vek::state {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// An empty username, password or noProxy is left out, while the other fields are written even when
// empty. A "***" in the log therefore means that a password is set.
ordered_json proxyJSON(const service::Proxy& p, bool masked) {
  ordered_json j = ordered_json::object();
  j["scheme"] = p.Scheme;
  j["host"] = p.Host;
  j["hostname"] = p.Hostname;
  j["port"] = p.Port;
  j["path"] = p.Path;
  if (!p.Username.empty()) j["username"] = p.Username;
  if (!p.Password.empty()) j["password"] = masked ? "***" : p.Password;
  if (!p.NoProxy.empty()) j["noProxy"] = p.NoProxy;
  return j;
}

// The order of the assignments is the order of the keys in the file, as ordered_json keeps
// insertion order. Absent records are written as null, which decodeRecord turns back into a null
// pointer. The values, the journal and the history are not here: encodeText adds them.
ordered_json encode(const Cache& c, bool masked) {
  ordered_json j = ordered_json::object();
  j["tunnelID"] = c.TunnelID;
  j["secret"] = masked && !c.Secret.empty() ? "***" : c.Secret;
  j["created"] = c.Created;
  j["version"] = c.Version;
  j["lang"] = c.Lang;
  j["proxy"] = c.Proxy ? proxyJSON(*c.Proxy, masked) : ordered_json(nullptr);
  j["vave"] = c.Metadata ? service::ToJSON(*c.Metadata) : ordered_json(nullptr);
  j["agents"] = c.Agents ? service::ToJSON(*c.Agents) : ordered_json(nullptr);
  j["public"] = c.Public;
  j["versions"] = c.Versions ? service::ToJSON(*c.Versions) : ordered_json(nullptr);
  j["dnsIP"] = c.DNSIP;
  if (!c.Engine.empty()) j["engine"] = c.Engine;
  if (!c.EnginePending.empty()) j["enginePending"] = c.EnginePending;
  if (!c.Changing.empty()) j["changing"] = c.Changing;
  if (!c.ImagesFrom.empty()) j["imagesFrom"] = c.ImagesFrom;
  if (!c.Mirror.empty()) j["mirror"] = c.Mirror;
  if (c.Deployed != 0) j["deployed"] = c.Deployed;
  if (c.BundleSignedAt != 0) j["bundleSignedAt"] = c.BundleSignedAt;
  if (!c.Retagged.empty()) j["retagged"] = c.Retagged;
  // One map with a tag in it makes the whole list be written, empty maps included, since a map
  // belongs to its tree in History by position.
  if (std::ranges::any_of(c.HistoryImages, [](const auto& moved) { return !moved.empty(); }))
    j["historyImages"] = c.HistoryImages;
  return j;
}

// Writes compact text without spaces or line breaks. Bytes that are not valid UTF-8 become the
// replacement character; with the default handler dump would throw and the record could not be
// written.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// A missing tree, a null one and an empty object all count as no tree, so none of them is written
// or put into the history.
bool hasTree(const std::shared_ptr<deploy::Values>& v) { return v && !v->is_null() && !(v->is_object() && v->empty()); }

std::string treeText(const deploy::Values& v, bool masked) {
  return deploy::ToJSON(masked ? deploy::MaskSecrets(v) : v);
}

// Adds `"key":member` as the last member of the object `text`.
void append(std::string& text, std::string_view key, const std::string& member) {
  // The text must end in its closing brace with nothing after it, as dump leaves it: {"a":1} with
  // key b and member 2 loses the brace, gains a comma and ends as {"a":1,"b":2}, while {} gets no
  // comma. Key and member go in unescaped, so the member must already be JSON.
  text.pop_back();
  if (text.back() != '{') text += ',';
  text += fmt::format("\"{}\":{}}}", key, member);
}

std::string journalText(const Journal& journal, bool masked) {
  ordered_json j = ordered_json::object();
  j["step"] = journal.Step;
  j["stationToken"] = masked && !journal.StationToken.empty() ? "***" : journal.StationToken;
  j["network"] = journal.Network;
  j["subnet"] = journal.Subnet;
  j["ipv4"] = journal.IPV4Only;
  // Written only when true; the reader starts from false, so leaving it out loses nothing.
  if (journal.Activated) j["activated"] = true;
  std::string text = dump(j);
  if (hasTree(journal.Values)) append(text, "Values", treeText(*journal.Values, masked));
  return text;
}

// The record's JSON; the values trees are written by the tree's own writer, after the fields.
std::string encodeText(const Cache& c, bool masked) {
  std::string text = dump(encode(c, masked));
  if (hasTree(c.Values)) append(text, "Values", treeText(*c.Values, masked));
  if (c.Install) append(text, "journal", journalText(*c.Install, masked));
  // Trees are joined in their order, newest first. Missing or empty ones are skipped, and if none
  // is left the member is omitted instead of written as an empty list.
  std::string history;
  for (const auto& tree : c.History)
    if (hasTree(tree)) history += (history.empty() ? "" : ",") + treeText(*tree, masked);
  if (!history.empty()) append(text, "history", "[" + history + "]");
  return text;
}

// The tree goes through text once more so that the tree's own parser builds it. Anything but an
// object, or text that parser refuses, gives null, which callers treat as no tree.
std::shared_ptr<deploy::Values> readTree(const json& v) {
  if (!v.is_object()) return nullptr;
  // Numbers in the stored tree come back as doubles, as from any file.
  auto tree = deploy::ParseJSON(v.dump());
  return tree ? std::make_shared<deploy::Values>(std::move(*tree)) : nullptr;
}

// An object of tags, each naming an image ID; members of another kind are left out.
std::map<std::string, std::string> readTags(const json* v) {
  std::map<std::string, std::string> tags;
  if (v == nullptr || !v->is_object()) return tags;
  for (const auto& [reference, id] : v->items())
    if (id.is_string()) tags[reference] = id.get<std::string>();
  return tags;
}

// Gives null only when the member is absent or no object. What FromJSON returns is dropped, so a
// record it could read only in part is still handed on.
template <class T>
std::shared_ptr<T> decodeRecord(const json* v) {
  if (v == nullptr || v->is_null() || !v->is_object()) return nullptr;
  auto out = std::make_shared<T>();
  std::ignore = service::FromJSON(*v, *out);
  return out;
}

// Leaves `field` as it was when the key is missing or its value is no string, so a caller's
// default or earlier value survives.
void text(const json& object, std::string_view key, std::string& field) {
  const json* v = deploy::FindKey(object, key);
  if (v != nullptr && v->is_string()) field = v->get<std::string>();
}

}  // namespace

Cache InitCache() { return Cache{}; }

std::string Cache::Encode() const { return encodeText(*this, false); }

std::string Cache::LogText() const { return encodeText(*this, true); }

void parseData(std::string_view data, Cache& record) { std::ignore = ParseCache(data, record); }

// The checks come before the first assignment, so on an error `record` is unchanged. After them
// the fields are laid over what `record` already holds, so a full read should start from an empty
// one, as File::Read does.
std::expected<void, base::Error> ParseCache(std::string_view data, Cache& record) {
  json j = json::parse(data, nullptr, false);
  if (j.is_discarded()) return std::unexpected(base::Error("it is not JSON"));
  if (!j.is_object()) return std::unexpected(base::Error("it is not a JSON object"));
  // Every later step walks the tree recursively: a record nested deeper than any the writer
  // stores is unreadable as a whole (the depth check itself stops at the limit).
  for (const auto& [key, member] : j.items()) {
    // The journal and the history hold trees one level down: each is held to the limit.
    std::string lower = base::ToLower(key);
    // Measured whole, a journal would count its own level too, and a tree exactly at the limit,
    // which File::Write accepts, would be refused on reading. The name is compared in lower case
    // because the fields are also found without regard to case.
    bool holder = (lower == "journal" && member.is_object()) || (lower == "history" && member.is_array());
    bool fits = true;
    if (holder)
      for (const auto& inner : member) fits = fits && deploy::CheckDepth(inner).has_value();
    else
      fits = deploy::CheckDepth(member).has_value();
    if (!fits) return std::unexpected(base::Error(fmt::format("its member \"{}\" is nested too deep", key)));
  }
  text(j, "tunnelID", record.TunnelID);
  text(j, "secret", record.Secret);
  text(j, "created", record.Created);
  text(j, "version", record.Version);
  text(j, "lang", record.Lang);
  text(j, "dnsIP", record.DNSIP);
  text(j, "engine", record.Engine);
  text(j, "enginePending", record.EnginePending);
  text(j, "changing", record.Changing);
  text(j, "imagesFrom", record.ImagesFrom);
  text(j, "mirror", record.Mirror);
  // A time stored as text or with a fraction is skipped, and the field keeps its value.
  if (const json* p = deploy::FindKey(j, "deployed"); p != nullptr && p->is_number_integer())
    record.Deployed = p->get<std::int64_t>();
  if (const json* p = deploy::FindKey(j, "bundleSignedAt"); p != nullptr && p->is_number_integer())
    record.BundleSignedAt = p->get<std::int64_t>();
  if (const json* p = deploy::FindKey(j, "proxy"); p != nullptr && p->is_object()) {
    auto proxy = std::make_shared<service::Proxy>();
    text(*p, "scheme", proxy->Scheme);
    text(*p, "host", proxy->Host);
    text(*p, "hostname", proxy->Hostname);
    text(*p, "port", proxy->Port);
    text(*p, "path", proxy->Path);
    text(*p, "username", proxy->Username);
    text(*p, "password", proxy->Password);
    text(*p, "noProxy", proxy->NoProxy);
    record.Proxy = proxy;
  }
  // Unlike the text fields, these three are assigned in any case: an absent member sets the
  // pointer to null, even if `record` held one before.
  record.Metadata = decodeRecord<service::InstallerMetadata>(deploy::FindKey(j, "vave"));
  record.Agents = decodeRecord<service::Agents>(deploy::FindKey(j, "agents"));
  record.Versions = decodeRecord<service::StationVersion>(deploy::FindKey(j, "versions"));
  if (const json* b = deploy::FindKey(j, "public"); b != nullptr && b->is_boolean()) record.Public = b->get<bool>();
  if (const json* v = deploy::FindKey(j, "Values"); v != nullptr) record.Values = readTree(*v);
  // The journal is built afresh and replaces the old one whole, so fields missing in the text take
  // their defaults and not the earlier journal's values.
  if (const json* r = deploy::FindKey(j, "journal"); r != nullptr && r->is_object()) {
    auto journal = std::make_shared<Journal>();
    text(*r, "step", journal->Step);
    text(*r, "stationToken", journal->StationToken);
    text(*r, "network", journal->Network);
    text(*r, "subnet", journal->Subnet);
    if (const json* b = deploy::FindKey(*r, "ipv4"); b != nullptr && b->is_boolean())
      journal->IPV4Only = b->get<bool>();
    if (const json* b = deploy::FindKey(*r, "activated"); b != nullptr && b->is_boolean())
      journal->Activated = b->get<bool>();
    if (const json* v = deploy::FindKey(*r, "Values"); v != nullptr) journal->Values = readTree(*v);
    record.Install = journal;
  }
  // Reading stops adding at kHistoryLength: of five stored trees the first three, the newest, are
  // kept. Elements that are no tree are passed over and take no place.
  if (const json* h = deploy::FindKey(j, "history"); h != nullptr && h->is_array())
    for (const auto& tree : *h)
      if (auto read = readTree(tree); read && record.History.size() < kHistoryLength) record.History.push_back(read);
  record.Retagged = readTags(deploy::FindKey(j, "retagged"));
  if (const json* h = deploy::FindKey(j, "historyImages"); h != nullptr && h->is_array())
    for (const auto& moved : *h) record.HistoryImages.push_back(readTags(&moved));
  // Gives each tree exactly one map: three trees without stored maps get three empty ones, and a
  // fourth map beside three trees is dropped.
  record.HistoryImages.resize(record.History.size());
  return {};
}

// With History [C, B, A] and D in force, pushing E gives [D, C, B] with E in force, and A is
// dropped. Trees are compared by content, not by pointer. Equal values are still pushed when a tag
// moved, because going back then means restoring images.
void Cache::PushValues(std::shared_ptr<deploy::Values> values, std::map<std::string, std::string> moved) {
  // A change that left the values and the images as they were adds nothing to go back to.
  if (hasTree(Values) && values && *values == *Values && moved.empty()) return;
  // Both lists must have the same length before the insertion at the front, or the older maps
  // would end up beside the wrong trees.
  HistoryImages.resize(History.size());
  // On a first install there is no tree to go back to, so `moved` is dropped along with it.
  if (hasTree(Values)) {
    History.insert(History.begin(), Values);
    HistoryImages.insert(HistoryImages.begin(), std::move(moved));
  }
  if (History.size() > kHistoryLength) History.resize(kHistoryLength);
  HistoryImages.resize(History.size());
  Values = std::move(values);
}

std::int64_t parseNumberOfAgents(const std::string& key, const deploy::Values& values) {
  if (!values.is_object()) return 0;
  auto entry = values.find(key);
  if (entry == values.end() || !entry->is_object()) return 0;
  auto replicas = entry->find("replicas");
  if (replicas == entry->end()) return 0;
  if (replicas->is_number_integer()) return replicas->get<std::int64_t>();
  if (replicas->is_number_float()) {
    double d = replicas->get<double>();
    // Converting a double outside the range of int64 is undefined, so NaN, infinity and anything
    // beyond 9e18 (the limit is about 9.22e18) count as 0. Otherwise 2.9 gives 2 and -1.5 gives
    // -1. Trees read from the cache hold doubles, so this branch is their usual path.
    if (!std::isfinite(d) || std::abs(d) > 9e18) return 0;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return 0;  // null or text: no count
}

// An existing Agents object is changed in place. Copies of a Cache share it through the pointer,
// so they see the new counts as well. An agent missing from `values` is set to 0 and does not keep
// its old count.
void Cache::UpdateAgents(const deploy::Values& values) {
  if (!Agents) Agents = std::make_shared<service::Agents>();
  Agents->Cbot = parseNumberOfAgents("cbot", values);
  Agents->Fpm = parseNumberOfAgents("fpm", values);
  Agents->Jmeter2 = parseNumberOfAgents("jmeter2", values);
  Agents->Jmeter4 = parseNumberOfAgents("jmeter4", values);
  Agents->Webdriver = parseNumberOfAgents("webdriver", values);
  Agents->SeleniumProxy = parseNumberOfAgents("seleniumProxy", values);
}

std::expected<Cache, base::Error> File::Read() {
  // Readers may hold the lock together, while Write holds it alone. It covers the threads using
  // this File object, not other processes.
  std::shared_lock lock(sync_);
  Cache record = InitCache();
  const std::string path = getFullPath();
  auto refused = [&path](const std::string& why) {
    return std::unexpected(base::Error(fmt::format(
        "the installer cache {} cannot be read: {}; mend or move the file (nothing was changed)", path, why)));
  };
  // Opened only to learn from errno whether the file is missing or cannot be reached. A missing
  // one is an empty record; taking a permission error for that would let a later write replace a
  // good file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return record;  // a first run
    return refused(std::strerror(errno));
  }
  ::close(fd);
  auto text = base::ReadFile(path);
  if (!text) return refused(text.error().Text());
  // An empty file holds nothing that could be lost.
  if (base::TrimSpace(*text).empty()) return record;
  if (auto parsed = ParseCache(*text, record); !parsed) return refused(parsed.error().Text());
  return record;
}

std::expected<void, base::Error> File::Write(const Cache& record) {
  // The trees of the record, the journal and the history are checked before the file is touched,
  // so a refusal leaves the stored record as it was.
  std::unique_lock lock(sync_);
  // What is stored must read back: a tree the reader would refuse is not written at all.
  std::vector<const deploy::Values*> trees;
  if (record.Values) trees.push_back(record.Values.get());
  if (record.Install && record.Install->Values) trees.push_back(record.Install->Values.get());
  for (const auto& tree : record.History)
    if (tree) trees.push_back(tree.get());
  for (const auto* tree : trees)
    if (auto fits = deploy::CheckDepth(*tree); !fits)
      return std::unexpected(base::Error::Wrap(fmt::format("write {}", getFullPath()), fits.error()));
  // Encode writes the secrets unmasked, as the next run needs them, hence the mode that admits
  // only the owner.
  return base::WriteFile(getFullPath(), record.Encode(), 0600);
}

// lstat does not follow links, so a link with a missing target counts as present and Create leaves
// it alone.
bool File::Exists() const {
  struct stat st {};
  return ::lstat(getFullPath().c_str(), &st) == 0;
}

// After a failed read nothing is kept, so the next call asks the driver again, but unreadable_
// stays set and Write goes on refusing. The copy returned shares its trees and records with the
// kept one through their pointers.
Cache Storage::Get() {
  if (!kept_) {
    auto read = driver_->Read();
    if (!read) {
      unreadable_ = read.error();
      return InitCache();
    }
    kept_ = std::move(*read);
  }
  return *kept_;
}

// Both members are cleared first: with a kept record Get would not ask the driver at all, and an
// old error would be reported after a good read.
std::expected<void, base::Error> Storage::Load() {
  kept_.reset();
  unreadable_.reset();
  std::ignore = Get();
  if (unreadable_) return std::unexpected(*unreadable_);
  return {};
}

// A good read also clears unreadable_, which lets Write through again.
std::expected<Cache, base::Error> Storage::Read() {
  auto record = driver_->Read();
  if (record) {
    kept_ = *record;
    unreadable_.reset();
  }
  return record;
}

std::expected<void, base::Error> Storage::Write(const Cache& record) {
  // A file that did not read is never replaced by what this run thinks it held.
  if (unreadable_) return std::unexpected(*unreadable_);
  // After a good write Get answers with this record and does not read the file again.
  auto written = driver_->Write(record);
  // A failed write may have left the old record or none: read again next time.
  if (written)
    kept_ = record;
  else
    kept_.reset();
  return written;
}

// Get runs before Write makes its check, so a read that fails here comes back as Write's error and
// no file is created.
std::expected<void, base::Error> Storage::Create() {
  if (driver_->Exists()) return {};
  return Write(Get());
}

std::expected<std::unique_ptr<File>, base::Error> NewFileDriver(const std::string& folder, const std::string& file,
                                                                bool makeFolder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Only ENOENT means that the folder is missing. Other failures, such as a parent that may not
    // be searched, are reported and not answered with mkdir.
    if (errno != ENOENT) return std::unexpected(base::Error(fmt::format("stat {}: {}", folder, std::strerror(errno))));
    // The driver is made all the same: opening a file in the missing folder fails with ENOENT,
    // which File::Read takes for a first run.
    if (!makeFolder) return std::make_unique<File>(folder, file);
    // 0644 without a search bit: only the superuser enters the cache folder.
    if (::mkdir(folder.c_str(), 0644) != 0)
      return std::unexpected(base::Error(fmt::format("mkdir {}: {}", folder, std::strerror(errno))));
  }
  return std::make_unique<File>(folder, file);
}

Storage Init(std::unique_ptr<Driver> driver) { return Storage(std::move(driver)); }

}  // namespace vek::state
