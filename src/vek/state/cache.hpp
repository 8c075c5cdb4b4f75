#pragma once
// The installer cache: what an installation learned (the station's tunnel and secret, its
// options and agent counts, the proxy, the latest versions, the resolver's address and the
// final values), kept in one JSON file between runs.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"
#include "vek/service/api.hpp"
#include "vek/service/proxy.hpp"

namespace vek::state {

// How far an installation of an enrolled station got, so that the same command run again goes
// on from there instead of redeeming a spent one-time token. Kept after the install finished:
// the station token lets uninstall tell the service.
struct Journal {
  std::string Step;                        // the last step done: one of the kStep* names below
  std::string StationToken;                // the station token from the enrolment; never logged
  std::string Network;                     // the checkpoint network's ID
  std::string Subnet;                      // --subnet of the install
  bool IPV4Only = false;                   // --ipv4 of the install
  std::shared_ptr<deploy::Values> Values;  // the merged values, recorded before the pulls
  bool Activated = false;                  // whether the end report asked for the station's activation

  static constexpr const char* kStepEnrolled = "enrolled";
  static constexpr const char* kStepPulled = "pulled";
  static constexpr const char* kStepStarted = "started";
  static constexpr const char* kStepVerified = "verified";
  static constexpr const char* kStepFinished = "finished";

  bool Enrolled() const { return !StationToken.empty(); }
  bool Finished() const { return Step == kStepFinished; }
  // An enrolled station whose install has not finished: install goes on with it.
  bool Resumable() const { return Enrolled() && !Finished(); }
};

// Cache::Changing of a checkpoint removed whose uninstall notice the service did not take.
inline constexpr const char* kUninstallPending = "uninstall";

// How many earlier good value trees the cache keeps for `rollback`.
inline constexpr std::size_t kHistoryLength = 3;

struct Cache {
  std::string TunnelID;                                  // tunnelID
  std::string Secret;                                    // secret; never logged in the clear
  std::string Created;                                   // created; always written empty
  std::string Version;                                   // version; always written empty
  std::string Lang;                                      // lang; always written empty
  std::shared_ptr<service::Proxy> Proxy;                 // proxy
  std::shared_ptr<service::InstallerMetadata> Metadata;  // vave
  std::shared_ptr<service::Agents> Agents;               // agents
  bool Public = false;                                   // public
  std::shared_ptr<service::StationVersion> Versions;     // versions
  std::string DNSIP;                                     // dnsIP
  std::string Engine;  // engine: "swarm" for a checkpoint on a swarm; left out when empty (one engine)
  // enginePending: engine settings written to their files that the engine has not taken up
  // yet ("reload": the service manager must read its drop-ins again, then restart; "restart"),
  // so that a run which stopped between the two still brings them into force next time.
  std::string EnginePending;
  // changing: the change under way ("update", "rollback") from before compose starts it until
  // it is saved or undone; one left behind was interrupted. "uninstall" (kUninstallPending):
  // the checkpoint is removed, and the service still to be told. Left out when empty.
  std::string Changing;
  // imagesFrom: "bundle" when the images of the values in force were loaded from an offline
  // bundle (later deploys ask no registry for them) until an install or update from a
  // registry; left out when empty.
  std::string ImagesFrom;
  // mirror: "HOST[:PORT]/PREFIX", the site's mirror the last install or update --mirror took
  // the images from; every later run asks it instead of the configured registry. Left out when
  // empty.
  std::string Mirror;
  // deployed: when the last install or update put the values in force (seconds since the
  // epoch); left out when 0 (none yet, or a cache from before it was kept).
  std::int64_t Deployed = 0;
  // bundleSignedAt: when the last bundle loaded with a trusted signature was signed (the
  // signature's timestamp, seconds since the epoch), so that an older one is not taken as an
  // update; left out when 0.
  std::int64_t BundleSignedAt = 0;
  std::shared_ptr<deploy::Values> Values;  // Values, left out when empty
  std::shared_ptr<Journal> Install;        // journal, left out when absent
  // history: the value trees that ran before the current one, newest first, at most
  // kHistoryLength; left out when empty.
  std::vector<std::shared_ptr<deploy::Values>> History;
  // historyImages: beside each tree of History, the tags the change that replaced it moved to
  // other images, each with the image it named while that tree ran (reference: image ID);
  // empty for a change that moved none. Left out when all are empty.
  std::vector<std::map<std::string, std::string>> HistoryImages;
  // retagged: the tags a change under way has moved (or is about to move) off the images the
  // values in force run, each with the image it named before (reference: image ID); written
  // before the first tag moves, so that going back to those values (the change's own undo, a
  // rollback or start after it was interrupted) points them back first. Left out when empty.
  std::map<std::string, std::string> Retagged;

  // Makes `values` the current tree after a successful change; the one it replaces goes to
  // the front of History with the tags the change moved (`moved`), unless both trees are equal
  // and no tag moved.
  void PushValues(std::shared_ptr<deploy::Values> values, std::map<std::string, std::string> moved = {});

  // Whether a change of the values (an update, a rollback) was left half-way: Changing names
  // one, and not an uninstall whose notice is pending.
  bool Interrupted() const { return !Changing.empty() && Changing != kUninstallPending; }

  void AddProxy(std::shared_ptr<service::Proxy> proxy) { Proxy = std::move(proxy); }
  void SetValues(std::shared_ptr<deploy::Values> values) { Values = std::move(values); }
  std::shared_ptr<deploy::Values> GetValues() const { return Values; }
  // Sets the counts of cbot, fpm, jmeter2, jmeter4, webdriver and seleniumProxy from the
  // replicas of the values tree; tls and websocket keep theirs.
  void UpdateAgents(const deploy::Values& values);

  // The file's content: compact JSON, keys in field order.
  std::string Encode() const;
  // The record for the log: the secret, the proxy password and every password or token of
  // the values masked.
  std::string LogText() const;
};

Cache InitCache();

// Decodes a cache file into `record`: keys matched without regard to case, unknown keys
// ignored, a field of the wrong type skipped. Text that is not a JSON object, or a member
// nested deeper than any tree the writer stores, is an error saying which.
std::expected<void, base::Error> ParseCache(std::string_view data, Cache& record);
// ParseCache with the error dropped: such text changes nothing.
void parseData(std::string_view data, Cache& record);

// The count of agent `key`: its replicas, a double truncated toward zero; 0 when the entry,
// its replicas or a number there is missing.
std::int64_t parseNumberOfAgents(const std::string& key, const deploy::Values& values);

// Where the record is kept.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::expected<void, base::Error> Delete() = 0;
  virtual std::expected<Cache, base::Error> Read() = 0;
  virtual std::expected<void, base::Error> Write(const Cache& record) = 0;
  // Whether a record is stored at all (a first run has none).
  virtual bool Exists() const = 0;
};

// The record in Folder/File.
class File : public Driver {
 public:
  File(std::string folder, std::string file) : Folder(std::move(folder)), FileName(std::move(file)) {}
  std::string Folder;
  std::string FileName;

  std::string getFullPath() const { return Folder + "/" + FileName; }
  // Does nothing: the file goes with its folder when uninstall removes it.
  std::expected<void, base::Error> Delete() override { return {}; }
  // A missing (or empty) file reads as the empty record; one that cannot be opened or read, or
  // is not a cache, is an error naming the file.
  std::expected<Cache, base::Error> Read() override;
  // Replaces the file whole: a temporary file (0600) in the same folder, flushed to disk and
  // renamed over the old one, so a crash never leaves a cut file behind.
  std::expected<void, base::Error> Write(const Cache& record) override;
  bool Exists() const override;

 private:
  std::shared_mutex sync_;
};

// The cache file's name inside the cache folder.
inline constexpr const char* kCacheFileName = "cache.json";

// Creates the folder (that one level, mode 0644) when nothing stands at its path, unless the run
// only looks (`makeFolder` false): a missing folder then reads as the empty record.
std::expected<std::unique_ptr<File>, base::Error> NewFileDriver(const std::string& folder, const std::string& file,
                                                                bool makeFolder = true);

// The record of this run. The run lock makes the run the only writer, so the record is read
// from the driver once and then kept; every write goes through to the driver.
class Storage {
 public:
  explicit Storage(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}
  // The record; the empty one when the driver cannot read it, and then every write is refused.
  Cache Get();
  // Reads from the driver; the driver's error when the record is there but cannot be read.
  std::expected<void, base::Error> Load();
  // Why the stored record could not be read; nothing when it could.
  const std::optional<base::Error>& Unreadable() const { return unreadable_; }
  // Stores the record.
  std::expected<void, base::Error> Update(const Cache& record) { return Write(record); }
  // Stores the record when the driver holds none yet (a first run).
  std::expected<void, base::Error> Create();
  // Reads from the driver again.
  std::expected<Cache, base::Error> Read();
  std::expected<void, base::Error> Write(const Cache& record);
  std::expected<void, base::Error> Delete() { return driver_->Delete(); }

 private:
  std::unique_ptr<Driver> driver_;
  std::optional<Cache> kept_;
  std::optional<base::Error> unreadable_;  // why the stored record could not be read
};

Storage Init(std::unique_ptr<Driver> driver);

}  // namespace vek::state
