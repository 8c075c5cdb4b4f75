// The engine's daemon.json, the proxy drop-in and the service manager.

#include "vek/runtime/daemon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "support/temp_dir.hpp"
#include "vek/base/process.hpp"
#include "vek/service/proxy.hpp"
#include "vek/state/configuration.hpp"

namespace vek::runtime {
namespace {

TEST(Daemon, DaemonJsonExactAndOperatorsSettingsKept) {
  testing::TempDir dir;
  auto cnf = state::NewConfig();
  ASSERT_TRUE(cnf->Load(base::Env()));
  LogConfig l = CreateConfig(*cnf);
  std::string folder = (dir / "etc-docker").string();
  ASSERT_TRUE(SaveConfigToFile(l.Type, l.Config, folder));
  EXPECT_EQ(
      testing::ReadFile(folder + "/daemon.json"),
      "{\n    \"log-driver\": \"json-file\",\n    \"log-opts\": {\n        \"max-file\": \"2\",\n        \"max-size\": "
      "\"20m\"\n    }\n}");
  ASSERT_TRUE(SaveConfigToFile("", {{"max-file", ""}, {"max-size", ""}}, folder));
  EXPECT_EQ(testing::ReadFile(folder + "/daemon.json"),
            "{\n    \"log-opts\": {\n        \"max-file\": \"\",\n        \"max-size\": \"\"\n    }\n}");

  testing::WriteFile(folder + "/daemon.json",
                     R"({"data-root": "/srv/docker", "log-driver": "syslog", "bip": "10.9.0.1/24"})");
  ASSERT_TRUE(SaveConfigToFile(l.Type, l.Config, folder));
  auto merged = nlohmann::json::parse(testing::ReadFile(folder + "/daemon.json"));
  EXPECT_EQ(merged["data-root"], "/srv/docker");
  EXPECT_EQ(merged["bip"], "10.9.0.1/24");
  EXPECT_EQ(merged["log-driver"], "json-file");

  testing::WriteFile(folder + "/daemon.json", "{ broken");
  EXPECT_FALSE(SaveConfigToFile(l.Type, l.Config, folder));
  EXPECT_EQ(testing::ReadFile(folder + "/daemon.json"), "{ broken");
}

// daemon.json: the same settings in another text are left alone (a rewrite restarts the
// engine, and every container on the host with it); anything else is written or refused.
TEST(Daemon, DaemonSettingsDecidedFromWhatTheFileMeans) {
  const LogConfig wanted{"json-file", {{"max-size", "20m"}, {"max-file", "2"}}};
  using Kind = DaemonSettingsChange::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> current;
    Kind what;
  } cases[] = {
      {"no file", std::nullopt, Kind::Write},
      {"as we write it", DecideDaemonSettings(wanted, std::nullopt).Text, Kind::Unchanged},
      {"other order and indentation",
       R"({"log-opts":{"max-file":"2","max-size":"20m"},"data-root":"/srv","log-driver":"json-file"})",
       Kind::Unchanged},
      {"another driver", R"({"log-driver": "syslog", "log-opts": {"max-file": "2", "max-size": "20m"}})", Kind::Write},
      {"an option more", R"({"log-driver": "json-file", "log-opts": {"max-file": "2", "max-size": "20m", "x": "1"}})",
       Kind::Write},
      {"a number where a text is", R"({"log-driver": "json-file", "log-opts": {"max-file": 2, "max-size": "20m"}})",
       Kind::Write},
      {"an array", "[]", Kind::Refuse},
      {"no JSON", "{ broken", Kind::Refuse},
      {"empty", "", Kind::Refuse},
  };
  for (const auto& c : cases) {
    auto change = DecideDaemonSettings(wanted, c.current);
    EXPECT_EQ(change.What, c.what) << c.name;
    if (c.what != Kind::Write) continue;
    // What is written holds the settings, and the operator's keys stay.
    auto written = nlohmann::json::parse(change.Text);
    EXPECT_EQ(written["log-driver"], "json-file") << c.name;
    EXPECT_EQ(written["log-opts"], nlohmann::json({{"max-size", "20m"}, {"max-file", "2"}})) << c.name;
    EXPECT_EQ(DecideDaemonSettings(wanted, change.Text).What, Kind::Unchanged) << c.name;
  }
}

// The proxy files and the engine's restart, decided from the files, the cache's mark and what
// the engine runs with.
TEST(Daemon, ProxyFilesAndRestartDecided) {
  const std::string dropIn = "/etc/systemd/system/docker.service.d/http-proxy.conf";
  const std::string env = ProxyEnvironmentPath(dropIn);
  const EngineProxy wanted{"http://u:pw@10.0.0.5:3128", "localhost,127.0.0.0/8,::1"};
  const ProxyFiles written{ProxyDropIn(env), ProxyEnvironment(wanted.URL, wanted.NoProxy)};
  // Files.
  EXPECT_FALSE(DecideProxyFiles(dropIn, wanted, written).Changes());
  auto otherNoProxy = DecideProxyFiles(dropIn, {wanted.URL, "localhost"}, written);
  ASSERT_EQ(otherNoProxy.Write.size(), 1u);
  EXPECT_EQ(otherNoProxy.Write[0].first, env);
  auto fresh = DecideProxyFiles(dropIn, wanted, {});
  ASSERT_EQ(fresh.Write.size(), 2u);
  EXPECT_EQ(fresh.Write[0].first, env);  // the credentials first: the drop-in never names a missing file
  EXPECT_EQ(DecideProxyFiles(dropIn, {}, written).Remove, (std::vector<std::string>{dropIn, env}));
  EXPECT_FALSE(DecideProxyFiles(dropIn, {}, {}).Changes());

  // Restart.
  const EngineProxy masked{"http://xxxxx:xxxxx@10.0.0.5:3128", wanted.NoProxy};
  struct Case {
    const char* name;
    EngineRestartInputs in;
    bool reload, restart;
  } cases[] = {
      {"nothing changes, the engine runs with it", {.Wanted = wanted, .Running = masked}, false, false},
      {"nothing asked", {}, false, false},
      {"a pending reload", {.Pending = "reload"}, true, true},
      {"a pending restart", {.Pending = "restart"}, false, true},
      {"daemon.json changes", {.DaemonWritten = true}, false, true},
      {"files right, the engine runs without", {.Wanted = wanted, .Running = EngineProxy{}}, true, true},
      {"files right, the engine has another NO_PROXY",
       {.Wanted = wanted, .Running = EngineProxy{masked.URL, "localhost"}},
       true,
       true},
      {"a new password", {.ProxyFilesChange = true, .Wanted = wanted, .Running = masked}, true, true},
      {"files change, the engine not known", {.ProxyFilesChange = true, .Wanted = wanted}, true, true},
      {"files go, the engine runs without",
       {.ProxyFilesChange = true, .Wanted = EngineProxy{}, .Running = EngineProxy{}},
       true,
       false},
      {"files go, the engine runs with one",
       {.ProxyFilesChange = true, .Wanted = EngineProxy{}, .Running = masked},
       true,
       true},
      {"files go, the engine not known", {.ProxyFilesChange = true, .Wanted = EngineProxy{}}, true, true},
      {"a NO_PROXY not known (an older cache)",
       {.Wanted = EngineProxy{wanted.URL, ""}, .Running = masked},
       false,
       false},
      {"no proxy, the engine has a NO_PROXY", {.Wanted = EngineProxy{}, .Running = EngineProxy{"", "x"}}, false, false},
  };
  for (const auto& c : cases) {
    auto restart = DecideEngineRestart(c.in);
    EXPECT_EQ(restart.Reload, c.reload) << c.name;
    EXPECT_EQ(restart.Restart, c.restart) << c.name;
    EXPECT_EQ(restart.Why.empty(), !c.restart) << c.name;
    for (const auto& why : restart.Why) EXPECT_EQ(why.find("pw"), std::string::npos) << why;
  }
}

// systemd itself checks the drop-in; every credential reads back from the environment file as
// the URL we meant.
TEST(DaemonPeer, ProxyDropInReadsBackForAwkwardCredentials) {
  testing::TempDir dir;
  testing::WriteFile(dir / "docker.service", "[Unit]\nDescription=engine\n[Service]\nExecStart=/bin/true\n");
  std::string path = (dir / "docker.service.d" / "http-proxy.conf").string();
  struct Case {
    std::string user, password, url;
  } cases[] = {
      {"o'brien", "it's", "http://10.0.0.5:3128"},
      {"bob", "a\"b\\c d$HOME`x`", "http://10.0.0.5:3128"},
      {"bob", "100%;#~?>", "http://10.0.0.5:3128"},
      {"bob", "pw", "http://proxy.example:3128/a path/'x'"},
      {"", "", "http://10.0.0.5:3128"},
  };
  for (const auto& c : cases) {
    auto proxy = service::NewProxy(c.url, c.user, c.password);
    ASSERT_TRUE(proxy) << c.url;
    std::string url = proxy->GetURL();
    ASSERT_TRUE(WriteProxyConfToFile(path, url));
    auto verified = base::RunProcess({"systemd-analyze", "verify", "--man=no", (dir / "docker.service").string()},
                                     base::ProcessOptions{.CombineStderr = true});
    EXPECT_TRUE(verified.Ok()) << verified.Failure;
    EXPECT_EQ(verified.Output, "") << url << "\n" << testing::ReadFile(path);
    EXPECT_EQ(ReadProxyDropIn(path), url) << testing::ReadFile(ProxyEnvironmentPath(path));
    // What anyone may read names the file, never the credentials.
    if (!c.password.empty()) {
      EXPECT_EQ(testing::ReadFile(path).find(c.password), std::string::npos);
    }
  }
}

TEST(Daemon, ProxyDropInEnvironmentFileAndServiceManager) {
  testing::TempDir dir;
  std::string path = (dir / "docker.service.d" / "http-proxy.conf").string();
  std::string environment = (dir / "docker.service.d" / "http-proxy.env").string();
  EXPECT_EQ(ProxyEnvironmentPath(path), environment);
  EXPECT_EQ(*WriteProxyConfToFile(path, "http://a-much-longer-url-than-the-next-one.example:3128"), true);
  EXPECT_EQ(*WriteProxyConfToFile(path, "http://10.0.0.5:3128"), true);
  EXPECT_EQ(*WriteProxyConfToFile(path, "http://10.0.0.5:3128"), false);  // the same proxy changes nothing
  EXPECT_EQ(testing::ReadFile(path), "[Service]\nEnvironmentFile=" + environment + "\n");
  EXPECT_EQ(testing::ReadFile(environment),
            "HTTP_PROXY=\"http://10.0.0.5:3128\"\nHTTPS_PROXY=\"http://10.0.0.5:3128\"\n");
  struct stat st {};
  ::stat(environment.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file readable by others is replaced by a new 0600 file, never written in
  // place, so the password is never readable for a moment.
  ::chmod(environment.c_str(), 0644);
  struct stat before {};
  ::stat(environment.c_str(), &before);
  ASSERT_TRUE(WriteProxyConfToFile(path, "http://bob:p%40ss@h:1"));
  ::stat(environment.c_str(), &st);
  EXPECT_NE(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::ReadFile(environment).find("HTTP_PROXY=\"http://bob:p%40ss@h:1\"\n"), std::string::npos);
  // The engine's NO_PROXY beside it.
  EXPECT_EQ(*WriteProxyConfToFile(path, "http://bob:p%40ss@h:1", "localhost,127.0.0.0/8,::1"), true);
  EXPECT_EQ(testing::ReadFile(environment),
            "HTTP_PROXY=\"http://bob:p%40ss@h:1\"\nHTTPS_PROXY=\"http://bob:p%40ss@h:1\"\n"
            "NO_PROXY=\"localhost,127.0.0.0/8,::1\"\n");
  EXPECT_EQ(*RemoveProxyFile(path), true);
  EXPECT_EQ(*RemoveProxyFile(path), false);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(environment));

  std::vector<std::vector<std::string>> ran;
  auto recorder = [&](const std::vector<std::string>& argv) {
    ran.push_back(argv);
    return base::ProcessResult{"restarted", 0, ""};
  };
  EXPECT_TRUE(ReloadSystemCtl(recorder));
  EXPECT_TRUE(RestartDocker(recorder));
  EXPECT_EQ(
      ran, (std::vector<std::vector<std::string>>{{"systemctl", "daemon-reload"}, {"systemctl", "restart", "docker"}}));
  auto failing = [](const std::vector<std::string>&) {
    return base::ProcessResult{"", -1, "fork/exec systemctl: No such file or directory"};
  };
  EXPECT_FALSE(RestartDocker(failing));
}

TEST(Daemon, ProxyFromTheDropInOrItsEnvironmentFile) {
  // Drop-ins written before the environment file hold the assignments themselves.
  EXPECT_EQ(
      ProxyFromDropIn("[Service]\nEnvironment=HTTP_PROXY=http://u:p%%40ss@10.0.0.5:3128\nEnvironment=HTTPS_PROXY=x\n"),
      "http://u:p%40ss@10.0.0.5:3128");
  EXPECT_EQ(ProxyFromDropIn("[Service]\n"), "");
  EXPECT_EQ(ReadProxyDropIn("/nonexistent/http-proxy.conf"), "");
  testing::TempDir dir;
  std::string old = (dir / "old.conf").string();
  testing::WriteFile(old, "[Service]\nEnvironment=\"HTTP_PROXY=http://o'b:x@h:1\"\n");
  EXPECT_EQ(ReadProxyDropIn(old), "http://o'b:x@h:1");

  struct Case {
    std::string text, want;
  } cases[] = {
      {"HTTP_PROXY=\"http://a\\\"b\\\\c\\$d\\`e@h:1\"\n", "http://a\"b\\c$d`e@h:1"},
      {"HTTPS_PROXY=x\nHTTP_PROXY='http://q\\x@h:1'\n", "http://q\\x@h:1"},
      {"  HTTP_PROXY=http://plain:3128  \r\n", "http://plain:3128"},
      {"NO_PROXY=localhost\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFromEnvironment(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vek::runtime
