#include "vek/state/cache.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scoped.hpp"
#include "support/temp_dir.hpp"

namespace vek::state {
namespace {

const std::string kEmpty =
    R"({"tunnelID":"","secret":"","created":"","version":"","lang":"","proxy":null,"vave":null,"agents":null,"public":false,"versions":null,"dnsIP":""})";

struct CacheTest : ::testing::Test {
  testing::ScopedUmask mask{022};  // before the driver makes its folder
  testing::TempDir dir;
  std::unique_ptr<File> driver = NewFileDriver((dir / "cache").string(), "cache.json").value();
  std::string path() const { return (dir / "cache" / "cache.json").string(); }
};

TEST_F(CacheTest, NoFileReadsEmptyAndWritesEveryKeyButValues) {
  auto record = driver->Read();
  ASSERT_TRUE(record);
  ASSERT_TRUE(driver->Write(*record));
  EXPECT_EQ(testing::ReadFile(path()), kEmpty);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~022u);
}

TEST_F(CacheTest, FullRecordRoundTripsByteForByte) {
  Cache c = InitCache();
  c.TunnelID = "tun";
  c.Secret = "s3cret";
  auto proxy = std::make_shared<service::Proxy>(*service::NewProxy("http://10.0.0.5:3128", "bob", "pw"));
  proxy->NoProxy = "localhost,10.9.0.0/24";
  c.AddProxy(proxy);
  c.Metadata = std::make_shared<service::InstallerMetadata>();
  c.Metadata->Options = std::make_shared<service::InstallerMetadataOptions>();
  c.Agents = std::make_shared<service::Agents>(service::Agents{1, 1, 2, 0, 1, 1, 1, 1});
  c.Public = true;
  c.Versions = std::make_shared<service::StationVersion>(service::StationVersion{"24.4.2", "24.4.3"});
  c.DNSIP = "172.18.0.53";
  c.SetValues(std::make_shared<deploy::Values>(
      deploy::Values{{"z", {{"replicas", 3.0}}}, {"a", {{"password", "pw"}, {"n", nullptr}}}}));
  ASSERT_TRUE(driver->Write(c));
  const std::string want =
      R"({"tunnelID":"tun","secret":"s3cret","created":"","version":"","lang":"","proxy":{"scheme":"http","host":"10.0.0.5:3128","hostname":"10.0.0.5","port":"3128","path":"","username":"bob","password":"pw","noProxy":"localhost,10.9.0.0/24"},"vave":{"options":{"autoScale":false,"autoBalance":false,"autoUpdate":false,"proxy":false,"proxySource":"","monitoring":false,"observability":false,"logs":false,"secretStorage":false,"activate":false}},"agents":{"cbot":1,"fpm":1,"jmeter2":2,"jmeter4":0,"webdriver":1,"tls":1,"websocket":1,"SeleniumProxy":1},"public":true,"versions":{"version":"24.4.2","installer":"24.4.3"},"dnsIP":"172.18.0.53","Values":{"a":{"n":null,"password":"pw"},"z":{"replicas":3}}})";
  EXPECT_EQ(testing::ReadFile(path()), want);
  auto back = driver->Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Encode(), want);
  EXPECT_EQ(parseNumberOfAgents("z", *back->GetValues()), 3);  // 3.0 read back as a double

  std::string logged = c.LogText();
  EXPECT_EQ(logged.find("s3cret"), std::string::npos);
  EXPECT_EQ(logged.find("\"pw\""), std::string::npos);
  EXPECT_NE(logged.find("\"password\":\"***\""), std::string::npos);
}

TEST_F(CacheTest, ForgivingReads) {
  struct Case {
    const char* file;
    const char* check;
  } cases[] = {
      {"", ""},
      {" \n", ""},
      {R"({"TUNNELID":"t","old":"key","secret":5,"public":true})", "t"},
      {R"({"tunnelID":"t","agents":{"cbot":"x","fpm":2},"proxy":7})", "t"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(path(), c.file);
    auto r = driver->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TunnelID, c.check) << c.file;
    EXPECT_EQ(r->Secret, "");
    ASSERT_TRUE(driver->Write(*r));
    EXPECT_EQ(testing::ReadFile(path()).find("old"), std::string::npos);
  }
  auto r = driver->Read();
  ASSERT_TRUE(r->Agents);
  EXPECT_EQ(r->Agents->Fpm, 2);  // the wrong-typed cbot did not stop fpm
  EXPECT_FALSE(r->Proxy);
}

// A file that is there but is no cache is refused with its name, and the storage never writes
// over it: the station's secret and token would be lost with it. A file nested far deeper than
// any record the writer stores is one of them, refused with no recursive walk over it.
TEST_F(CacheTest, AFileThatIsNoCacheIsRefusedAndNeverOverwritten) {
  std::string deep = R"({"tunnelID":"tun","Values":)";
  for (int i = 0; i < 65000; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 65000; ++i) deep += "}";
  deep += "}";
  struct Case {
    std::string file;
    const char* why;
  } cases[] = {
      {R"({"tunnelID":"tun","secret":"s3)", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {deep, "\"Values\" is nested too deep"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(path(), c.file);
    auto record = driver->Read();
    ASSERT_FALSE(record) << c.why;
    EXPECT_NE(record.error().Text().find(path()), std::string::npos) << record.error().Text();
    EXPECT_NE(record.error().Text().find(c.why), std::string::npos) << record.error().Text();

    Storage storage(NewFileDriver((dir / "cache").string(), "cache.json").value());
    EXPECT_FALSE(storage.Load());
    EXPECT_EQ(storage.Get().TunnelID, "");
    ASSERT_TRUE(storage.Unreadable());
    Cache changed;
    changed.TunnelID = "other";
    EXPECT_FALSE(storage.Update(changed));
    EXPECT_TRUE(storage.Create());  // there is a file: nothing to create
    EXPECT_EQ(testing::ReadFile(path()), c.file) << c.why;
  }
  // Unreadable is not missing: a folder where the file should be.
  std::filesystem::remove(path());
  std::filesystem::create_directories(path());
  EXPECT_FALSE(driver->Read());
  std::filesystem::remove(path());
  EXPECT_TRUE(driver->Read());
}

TEST_F(CacheTest, ValuesTooDeepToReadBackAreNeverStored) {
  auto nested = [](int depth) {
    deploy::Values v = "leaf";
    for (int i = depth; i > 0; --i) v = i % 2 ? deploy::Values{{"a", v}} : deploy::Values::array({v});
    return v;
  };
  Cache c = InitCache();
  c.TunnelID = "kept";
  c.SetValues(std::make_shared<deploy::Values>(nested(deploy::kMaxDepth)));
  ASSERT_TRUE(driver->Write(c));
  auto back = driver->Read();
  ASSERT_TRUE(back && back->GetValues());
  EXPECT_EQ(*back->GetValues(), nested(deploy::kMaxDepth));
  const std::string stored = testing::ReadFile(path());

  c.TunnelID = "replaced";
  c.SetValues(std::make_shared<deploy::Values>(nested(deploy::kMaxDepth + 1)));
  auto refused = driver->Write(c);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("nesting too deep"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(testing::ReadFile(path()), stored);
}

// The install journal and the history of good values: written after the fields, read back, the
// station token masked in the log text; a file without them (an older installer's) reads as
// before, and the history keeps the newest trees only.
TEST_F(CacheTest, JournalAndHistoryRoundTrip) {
  Cache c = InitCache();
  c.TunnelID = "tun";
  c.Install = std::make_shared<Journal>(
      Journal{Journal::kStepPulled, "station-tok", "net-id", "10.9.0.0/16", true,
              std::make_shared<deploy::Values>(deploy::Values{{"cbot", {{"replicas", 2}}}, {"token", "vt"}})});
  for (int i = 1; i <= 5; ++i) c.PushValues(std::make_shared<deploy::Values>(deploy::Values{{"n", i}}));
  ASSERT_EQ(c.History.size(), kHistoryLength);
  EXPECT_EQ((*c.History.front())["n"], 4);
  EXPECT_EQ((*c.History.back())["n"], 2);
  ASSERT_TRUE(driver->Write(c));
  const std::string stored = testing::ReadFile(path());
  EXPECT_TRUE(stored.ends_with(
      R"("Values":{"n":5},"journal":{"step":"pulled","stationToken":"station-tok","network":"net-id","subnet":"10.9.0.0/16","ipv4":true,"Values":{"cbot":{"replicas":2},"token":"vt"}},"history":[{"n":4},{"n":3},{"n":2}]})"))
      << stored;

  auto back = driver->Read();
  ASSERT_TRUE(back && back->Install);
  EXPECT_EQ(back->Encode(), stored);
  EXPECT_TRUE(back->Install->Resumable());
  EXPECT_EQ(back->Install->StationToken, "station-tok");
  EXPECT_EQ(parseNumberOfAgents("cbot", *back->Install->Values), 2);
  back->Install->Step = Journal::kStepFinished;
  EXPECT_FALSE(back->Install->Resumable());

  std::string logged = c.LogText();
  EXPECT_EQ(logged.find("station-tok"), std::string::npos);
  EXPECT_EQ(logged.find("\"vt\""), std::string::npos);

  testing::WriteFile(path(), kEmpty);
  auto older = driver->Read();
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->Install);
  EXPECT_TRUE(older->History.empty());
  ASSERT_TRUE(driver->Write(*older));
  EXPECT_EQ(testing::ReadFile(path()), kEmpty);
}

// An update that left the values as they were (or a rollback to them) adds no copy to go back to.
TEST_F(CacheTest, AnEqualTreeIsNotPushedIntoTheHistory) {
  Cache c = InitCache();
  c.PushValues(std::make_shared<deploy::Values>(deploy::Values{{"n", 1}}));
  c.PushValues(std::make_shared<deploy::Values>(deploy::Values{{"n", 2}}));
  for (int i = 0; i < 4; ++i) c.PushValues(std::make_shared<deploy::Values>(deploy::Values{{"n", 2}}));
  ASSERT_EQ(c.History.size(), 1u);
  EXPECT_EQ((*c.History.front())["n"], 1);
  EXPECT_EQ((*c.Values)["n"], 2);
}

// The same values with a tag moved to a rebuilt image are something to go back to: the entry
// keeps the image the tag named, beside its tree, through the file and as the history shortens.
TEST_F(CacheTest, AChangeThatMovedTagsIsKeptWithTheImagesTheyNamed) {
  Cache c = InitCache();
  c.PushValues(std::make_shared<deploy::Values>(deploy::Values{{"n", 1}}));
  c.Retagged = {{"reg/cbot:1", "sha256:old"}};
  c.PushValues(std::make_shared<deploy::Values>(deploy::Values{{"n", 1}}), c.Retagged);
  c.PushValues(std::make_shared<deploy::Values>(deploy::Values{{"n", 2}}));
  ASSERT_EQ(c.History.size(), 2u);
  EXPECT_EQ(c.HistoryImages, (std::vector<std::map<std::string, std::string>>{{}, {{"reg/cbot:1", "sha256:old"}}}));
  ASSERT_TRUE(driver->Write(c));
  const std::string stored = testing::ReadFile(path());
  EXPECT_NE(stored.find(R"("retagged":{"reg/cbot:1":"sha256:old"},"historyImages":[{},{"reg/cbot:1":"sha256:old"}])"),
            std::string::npos)
      << stored;
  auto back = driver->Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Encode(), stored);
  for (int i = 3; i <= 5; ++i) back->PushValues(std::make_shared<deploy::Values>(deploy::Values{{"n", i}}));
  EXPECT_EQ(back->HistoryImages.size(), back->History.size());
  EXPECT_TRUE(back->HistoryImages.back().empty());

  // A file with fewer (or more) entries than trees reads as one entry per tree.
  testing::WriteFile(path(), R"({"history":[{"n":1},{"n":2}],"historyImages":[{"a:1":"sha256:x"},{},{}]})");
  auto uneven = driver->Read();
  ASSERT_TRUE(uneven);
  EXPECT_EQ(uneven->HistoryImages.size(), 2u);
}

// Engine settings written but not yet taken by the engine stay on record until they are.
TEST_F(CacheTest, PendingEngineChangesRoundTripAndAreLeftOutWhenNone) {
  Cache c = InitCache();
  c.EnginePending = "reload";
  ASSERT_TRUE(driver->Write(c));
  EXPECT_NE(testing::ReadFile(path()).find(R"("enginePending":"reload")"), std::string::npos);
  EXPECT_EQ(driver->Read()->EnginePending, "reload");
  c.EnginePending.clear();
  ASSERT_TRUE(driver->Write(c));
  EXPECT_EQ(testing::ReadFile(path()), kEmpty);
}

// One run reads the file once; a first run creates it, a later run leaves it untouched.
TEST_F(CacheTest, StorageReadsOnceAndCreatesOnlyAMissingFile) {
  Storage storage(std::move(driver));
  ASSERT_TRUE(storage.Create());
  EXPECT_EQ(testing::ReadFile(path()), kEmpty);

  Cache record = storage.Get();
  record.TunnelID = "tun";
  ASSERT_TRUE(storage.Update(record));
  testing::WriteFile(path(), R"({"tunnelID":"changed behind the run's back"})");
  EXPECT_EQ(storage.Get().TunnelID, "tun");                              // kept, not read again
  EXPECT_EQ(storage.Read()->TunnelID, "changed behind the run's back");  // an explicit read goes to the file
  ASSERT_TRUE(storage.Create());                                         // the file exists: nothing written
  EXPECT_EQ(testing::ReadFile(path()), R"({"tunnelID":"changed behind the run's back"})");
}

TEST(CacheAgents, CountsFromReplicas) {
  Cache c = InitCache();
  c.Agents = std::make_shared<service::Agents>(service::Agents{9, 9, 9, 9, 9, 5, 6, 9});
  c.UpdateAgents(deploy::Values{{"jmeter2", {{"replicas", 2.7}}},
                                {"jmeter4", {{"image", "x"}}},
                                {"cbot", {{"replicas", std::int64_t{3}}}},
                                {"fpm", "not a table"},
                                {"webdriver", {{"replicas", "two"}}}});
  EXPECT_EQ(c.Agents->Jmeter2, 2);
  EXPECT_EQ(c.Agents->Jmeter4, 0);
  EXPECT_EQ(c.Agents->Cbot, 3);
  EXPECT_EQ(c.Agents->Fpm, 0);
  EXPECT_EQ(c.Agents->Webdriver, 0);
  EXPECT_EQ(c.Agents->SeleniumProxy, 0);
  EXPECT_EQ(c.Agents->TLS, 5);
  EXPECT_EQ(c.Agents->Websocket, 6);
}

TEST(CacheDriver, FolderCreationFailsWithoutAParent) {
  testing::TempDir dir;
  EXPECT_FALSE(NewFileDriver((dir / "no" / "parent").string(), "cache.json"));
  testing::WriteFile(dir / "file", "");
  EXPECT_TRUE(NewFileDriver((dir / "file").string(), "cache.json"));  // something stands there: left alone
}

// A writer killed at any moment leaves either the old record or the new one, never a cut file.
TEST_F(CacheTest, AKilledWriterNeverLeavesACutFile) {
  Cache old = InitCache();
  old.Secret = "old-secret";
  ASSERT_TRUE(driver->Write(old));
  deploy::Values big = deploy::EmptyTable();
  for (int i = 0; i < 20000; ++i) big["key" + std::to_string(i)] = std::string(64, 'x');
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Cache next = InitCache();
      next.Secret = "new-secret";
      next.SetValues(std::make_shared<deploy::Values>(big));
      while (true) std::ignore = driver->Write(next);
    }
    ::usleep(20000 + round * 7000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string text = testing::ReadFile(path());
    Cache read = InitCache();
    parseData(text, read);
    EXPECT_TRUE(read.Secret == "old-secret" || read.Secret == "new-secret") << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace vek::state
