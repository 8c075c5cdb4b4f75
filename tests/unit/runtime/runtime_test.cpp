// The parts of the container runtime that need no engine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/pipe.hpp"
#include "support/temp_dir.hpp"
#include "vek/base/exit.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/application.hpp"
#include "vek/runtime/checks.hpp"
#include "vek/runtime/components.hpp"
#include "vek/runtime/compose.hpp"
#include "vek/runtime/daemon.hpp"
#include "vek/runtime/inventory.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/service/proxy.hpp"

namespace vek::runtime {
namespace {

TEST(Inventory, DefaultsGiveTwentyReferencesAndTagsInPlainDecimal) {
  deploy::Application app = deploy::NewApp();
  auto images = GetImages(app.Values);
  EXPECT_EQ(images.size(), 20u);
  auto has = [&](const std::string& ref) { return std::find(images.begin(), images.end(), ref) != images.end(); };
  EXPECT_TRUE(has("registry.vek-monitoring.example/redis:6"));
  EXPECT_TRUE(has("registry.vek-monitoring.example/vek/selenoid/video-recorder:4.0"));
  EXPECT_TRUE(has("registry.vek-monitoring.example/pdns-recursor:4.7"));
  EXPECT_FALSE(has("registry.vek-monitoring.example/cainjector:2023.3-prod"));
  EXPECT_EQ(AppendBrowserImages(*app.Browsers, images).size(), 26u);

  struct Case {
    deploy::Values tag;
    const char* want;
  } cases[] = {{6.0, "6"},
               {4.7, "4.7"},
               {4.0, "4"},
               {1e7, "10000000"},
               {std::int64_t{7}, "7"},
               {true, ""},
               {nullptr, ""},
               {"24.4.2-prod", "24.4.2-prod"}};
  // Whole numbers lose their fraction and never turn to exponent form, so 1e7 becomes "10000000".
  // Booleans and null give an empty text instead of an error.
  for (const auto& c : cases) EXPECT_EQ(TagText(c.tag), c.want) << c.tag.dump();
  EXPECT_EQ(GetImages(deploy::Values{{"x", {{"image", {{"name", "n"}, {"tag", true}}}}}}),
            std::vector<std::string>{"/n:"});
}

TEST(Components, PdnsFromValues) {
  deploy::Values values = {{"global", {{"registry", "reg.local:5000"}}},
                           {"pdns",
                            {{"image", {{"name", "pdns-recursor"}, {"tag", "4.7"}}},
                             {"service", {{"port", "53"}}},
                             {"restartPolicy", "always"},
                             {"env", {{"quiet", "no"}}}}}};
  // Parse turns the values tree into typed components, and the converter then turns a component
  // into the JSON that the engine takes. The test follows one component through both steps.
  Containers c = Parse(values);
  auto pdns = c.Get("pdns");
  ASSERT_TRUE(pdns);
  // The registry comes from the global section and the name and tag from the component's own,
  // joined as registry/name:tag.
  EXPECT_EQ(pdns->GetImage(), "reg.local:5000/pdns-recursor:4.7");
  EXPECT_EQ(pdns->GetPorts(), std::vector<std::string>{"53"});
  EXPECT_EQ(pdns->GetRestartPolicy(), "always");
  // The container takes the image's name, not the key "pdns" under which the values list it.
  EXPECT_EQ(pdns->GetContainerName(), "pdns-recursor");
  ContainerConfig config;
  HostConfig host;
  // Convert is overloaded on its target: one call fills the container's own settings, the other
  // those of the host, such as the restart policy.
  DockerConverter().Convert(*pdns, config);
  DockerConverter().Convert(*pdns, host);
  // A port without a protocol becomes TCP, so "53" turns into the key "53/tcp" with an empty
  // object as its value.
  EXPECT_EQ(config.Value["ExposedPorts"], (nlohmann::json{{"53/tcp", nlohmann::json::object()}}));
  EXPECT_EQ(config.Value["Env"], (nlohmann::json{"quiet=no"}));
  EXPECT_EQ(config.Value["Labels"][std::string(deploy::kLabelPrefix) + "part-of"], "vek-checkpoint");
  EXPECT_EQ(host.Value["RestartPolicy"], (nlohmann::json{{"Name", "always"}, {"MaximumRetryCount", 0}}));
  // A component that the values leave out is absent from the result, not present with empty
  // fields.
  EXPECT_FALSE(Parse(deploy::Values{{"global", {}}}).Get("pdns"));
  // A component that was never filled from values answers with empty results, so its getters need
  // no check beforehand.
  PDNS bare;
  EXPECT_EQ(bare.GetImage(), "");
  EXPECT_TRUE(bare.GetPorts().empty());
}

TEST(Checks, KernelsAndTheInstallerVersionQuestion) {
  for (const char* ok : {"Linux", "linux", "LINUX", "Darwin"}) EXPECT_TRUE(IsSupportedKernel(ok)) << ok;
  // Letter case is ignored but the name is not trimmed, so a trailing space is enough to refuse
  // it.
  for (const char* no : {"Linux ", "FreeBSD", ""}) EXPECT_FALSE(IsSupportedKernel(no)) << no;

  struct Case {
    const char* published;
    // What the user types at the question. "No" and "N" are not equivalent here: with the same
    // published version, "No" is expected to return success and "N" to end the installer.
    const char* answer;
    // Whether base::Exit with code 1 is expected. The running version is 24.4.2-RC3 in every row:
    // 24.4.1 is older, so nothing is asked, while the release 24.4.2 counts as newer than its own
    // release candidate.
    bool exits;
    const char* shown;
  } cases[] = {
      {"24.4.1", "", false, " \u2713 The latest version of the installer is 24.4.2-RC3\n"},
      {"24.4.2", "No\n", false,
       "older version of the installer 24.4.2-RC3, the latest version of the installer is 24.4.2"},
      {"24.4.2", "N\n", true, "Do you want to continue? (Y/N)"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    testing::Pipe input;
    // The answer waits in the pipe before the question is put, so the test needs no second thread
    // to type it.
    input.Write(c.answer);
    auto ui = terminal::NewBasicUI(std::make_shared<base::Context>(), translator::InitTranslator().GetLocalizer("en"),
                                   terminal::Terminal{&out, &err, input.ReadFd(), false, false});
    bool exited = false;
    try {
      EXPECT_TRUE(VerifyInstallationVersion(c.published, *ui, "24.4.2-RC3"));
    } catch (const base::Exit& e) {
      // An exit with another code leaves this false, so a row that expects an exit fails on the
      // wrong code too.
      exited = e.Code == 1;
    }
    EXPECT_EQ(exited, c.exits) << c.published << c.answer;
    EXPECT_NE(out.str().find(c.shown), std::string::npos) << out.str();
  }
  std::ostringstream out, err;
  auto ui =
      terminal::NewBasicUI(std::make_shared<base::Context>(), nullptr, terminal::Terminal{&out, &err, 0, false, false});
  // An empty published version cannot be compared. That comes back as an error for the caller to
  // handle, not as an exit, and its text is the message key.
  auto unparsable = VerifyInstallationVersion("", *ui, "24.4.2-RC3");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Text(), "unableToParseInstallerVersion");
}

TEST(Checks, ComposeAndExistingInstallation) {
  auto ok = [](const std::vector<std::string>&) { return base::ProcessResult{"", 0, ""}; };
  auto missing = [](const std::vector<std::string>&) { return base::ProcessResult{"", 1, "exit status 1"}; };
  EXPECT_TRUE(CheckDockerComposeCommand(ok));
  auto r = CheckDockerComposeCommand(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dockerComposeMissing");
  testing::TempDir dir;
  state::Configuration cnf;
  cnf.General = std::make_shared<state::General>();
  cnf.General->CacheFolder = (dir / "cache").string();
  // The cache folder's path is the sign of an installation. Nothing exists there yet, and after
  // the write below even a plain file is enough.
  EXPECT_FALSE(CheckCurrentInstalation(cnf));
  testing::WriteFile(dir / "cache", "a file counts too");
  EXPECT_TRUE(CheckCurrentInstalation(cnf));
}

TEST(Daemon, DaemonJsonExactAndOperatorsSettingsKept) {
  testing::TempDir dir;
  auto cnf = state::NewConfig();
  ASSERT_TRUE(cnf->Load(base::Env()));
  LogConfig l = CreateConfig(*cnf);
  std::string folder = (dir / "etc-docker").string();
  // The folder does not exist at this point, so saving has to create it.
  ASSERT_TRUE(SaveConfigToFile(l.Type, l.Config, folder));
  EXPECT_EQ(
      testing::ReadFile(folder + "/daemon.json"),
      "{\n    \"log-driver\": \"json-file\",\n    \"log-opts\": {\n        \"max-file\": \"2\",\n        \"max-size\": "
      "\"20m\"\n    }\n}");
  // An empty driver removes the "log-driver" key that the first save wrote, whereas empty options
  // are still written as empty strings.
  ASSERT_TRUE(SaveConfigToFile("", {{"max-file", ""}, {"max-size", ""}}, folder));
  EXPECT_EQ(testing::ReadFile(folder + "/daemon.json"),
            "{\n    \"log-opts\": {\n        \"max-file\": \"\",\n        \"max-size\": \"\"\n    }\n}");

  // Settings that belong to the operator must survive a save. Here "data-root" and "bip" stay as
  // they are, and "log-driver" changes from syslog to json-file because it is one of the keys
  // being set.
  testing::WriteFile(folder + "/daemon.json",
                     R"({"data-root": "/srv/docker", "log-driver": "syslog", "bip": "10.9.0.1/24"})");
  ASSERT_TRUE(SaveConfigToFile(l.Type, l.Config, folder));
  auto merged = nlohmann::json::parse(testing::ReadFile(folder + "/daemon.json"));
  EXPECT_EQ(merged["data-root"], "/srv/docker");
  EXPECT_EQ(merged["bip"], "10.9.0.1/24");
  EXPECT_EQ(merged["log-driver"], "json-file");

  testing::WriteFile(folder + "/daemon.json", "{ broken");
  // A file that does not parse cannot be merged, so the save fails and leaves the content as it
  // was. Writing a fresh file here would destroy the operator's settings.
  EXPECT_FALSE(SaveConfigToFile(l.Type, l.Config, folder));
  EXPECT_EQ(testing::ReadFile(folder + "/daemon.json"), "{ broken");
}

// systemd itself checks the drop-in: every credential reaches the engine as the URL we meant,
// and we read back the same URL.
TEST(Daemon, ProxyDropInReadsBackForAwkwardCredentials) {
  testing::TempDir dir;
  // systemd looks for drop-ins in a folder named after the unit plus ".d", so the unit must lie
  // beside docker.service.d for the check to take in the proxy file. ExecStart names a real
  // program, as the verifier complains about a missing one.
  testing::WriteFile(dir / "docker.service", "[Unit]\nDescription=engine\n[Service]\nExecStart=/bin/true\n");
  std::string path = (dir / "docker.service.d" / "http-proxy.conf").string();
  struct Case {
    // The values hold characters with a meaning in unit files or URLs: quotes, backslash, space,
    // percent, hash and dollar. The last row has no credentials at all.
    std::string user, password, url;
  } cases[] = {
      {"o'brien", "it's", "http://10.0.0.5:3128"},
      {"bob", "a\"b\\c d$HOME", "http://10.0.0.5:3128"},
      {"bob", "100%;#~?>", "http://10.0.0.5:3128"},
      {"bob", "pw", "http://proxy.example:3128/a path/'x'"},
      {"", "", "http://10.0.0.5:3128"},
  };
  for (const auto& c : cases) {
    auto proxy = service::NewProxy(c.url, c.user, c.password);
    ASSERT_TRUE(proxy) << c.url;
    std::string url = proxy->GetURL();
    ASSERT_TRUE(WriteProxyConfToFile(path, url));
    // Complaints go to standard error, so it is merged into the output. The output must also be
    // empty, because a warning about an ignored line need not change the exit code.
    auto verified = base::RunProcess({"systemd-analyze", "verify", "--man=no", (dir / "docker.service").string()},
                                     base::ProcessOptions{.CombineStderr = true});
    EXPECT_TRUE(verified.Ok()) << verified.Failure;
    EXPECT_EQ(verified.Output, "") << url << "\n" << testing::ReadFile(path);
    // Reading back has to undo the escaping that writing applied, or a stored proxy would change
    // with each round of reading and saving.
    EXPECT_EQ(service::GetHTTPProxy(path), url) << testing::ReadFile(path);
  }
}

TEST(Daemon, ProxyDropInAndServiceManager) {
  testing::TempDir dir;
  std::string path = (dir / "docker.service.d" / "http-proxy.conf").string();
  // The longer URL goes first so that a write which failed to cut the old content would leave a
  // visible tail after the second one.
  ASSERT_TRUE(WriteProxyConfToFile(path, "http://a-much-longer-url-than-the-next-one.example:3128"));
  ASSERT_TRUE(WriteProxyConfToFile(path, "http://10.0.0.5:3128"));
  EXPECT_EQ(testing::ReadFile(path),
            "[Service]\nEnvironment=HTTP_PROXY=http://10.0.0.5:3128\nEnvironment=HTTPS_PROXY=http://10.0.0.5:3128\n");
  // Zeroed, so if stat fails the mode stays 0 and the comparison with 0600 fails.
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing drop-in readable by others is replaced by a new 0600 file, never written in
  // place, so the password is never readable for a moment.
  ::chmod(path.c_str(), 0644);
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(WriteProxyConfToFile(path, "http://bob:p%40ss@h:1"));
  ::stat(path.c_str(), &st);
  // A different inode number shows that a new file took the old one's place. Writing into the old
  // file would have kept its number, and for a while its 0644 mode.
  EXPECT_NE(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // systemd reads "%" as the start of a specifier, so the URL's "%40" must be stored as "%%40".
  EXPECT_NE(testing::ReadFile(path).find("HTTP_PROXY=http://bob:p%%40ss@h:1\n"), std::string::npos);
  RemoveProxyFile(path);
  // The second call finds nothing to remove and must pass quietly.
  RemoveProxyFile(path);
  EXPECT_FALSE(std::filesystem::exists(path));

  std::vector<std::vector<std::string>> ran;
  // Records the commands instead of running them, so the test never touches the machine's real
  // Docker service.
  auto recorder = [&](const std::vector<std::string>& argv) {
    ran.push_back(argv);
    return base::ProcessResult{"restarted", 0, ""};
  };
  EXPECT_TRUE(ReloadSystemCtl(recorder));
  EXPECT_TRUE(RestartDocker(recorder));
  EXPECT_EQ(
      ran, (std::vector<std::vector<std::string>>{{"systemctl", "daemon-reload"}, {"systemctl", "restart", "docker"}}));
  auto failing = [](const std::vector<std::string>&) {
    // This is the result for a program that could not be started at all: exit code -1 and a
    // reason. It must count as a failure like an ordinary non-zero exit.
    return base::ProcessResult{"", -1, "fork/exec systemctl: No such file or directory"};
  };
  EXPECT_FALSE(RestartDocker(failing));
}

TEST(Compose, BuilderAndTheRunnersTimeLimit) {
  // The profile is an option of "compose" itself, so it has to stand before "up".
  EXPECT_EQ(NewBuilder().SetPublicProfile().Build(),
            (std::vector<std::string>{"compose", "--profile", "public", "up", "-d"}));
  EXPECT_EQ(NewBuilder().SetVAVEProfile().Build(),
            (std::vector<std::string>{"compose", "--profile", "vave", "up", "-d"}));
  EXPECT_EQ(NewBuilder().Build(), (std::vector<std::string>{"compose", "up", "-d"}));
  // A stand-in `docker` first on the search path that never ends.
  testing::TempDir dir;
  // With exec, sleep takes over the shell's process, so killing that process ends the command. A
  // separate child could live on and hold the output open.
  testing::WriteFile(dir / "docker", "#!/bin/sh\necho started\nexec sleep 30\n");
  ::chmod((dir / "docker").c_str(), 0755);
  // The system folders stay on the path because the script still needs to find sleep.
  base::Env env({{"PATH", dir.Path().string() + ":/usr/bin:/bin"}});
  auto start = std::chrono::steady_clock::now();
  auto slow = RunCompose({"compose", "up", "-d"}, dir.Path().string(), "300ms", env);
  auto bad = RunCompose({"compose"}, dir.Path().string(), "ten minutes", env);
  ASSERT_FALSE(slow);
  // The script would run for 30 s, so finishing within 10 s proves that the 300 ms limit ended it,
  // with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(slow.error().As<base::DockerError>());
  // What the command printed before it was killed is kept in the error, since it may be the sole
  // hint at what it was doing.
  EXPECT_EQ(slow.error().Text(), "Error message: signal: killed, Output: started\n");
  ASSERT_FALSE(bad);
  // A limit that cannot be parsed is reported as an error and not replaced by a default.
  EXPECT_EQ(bad.error().Text(), "time: invalid duration \"ten minutes\"");
}

TEST(Puller, RegistryCredentialsGoInTheURLSafeAlphabet) {
  auto creds =
      RegistryCredentials::FromEnv(base::Env(std::map<std::string, std::string>{{"VEK_REGISTRY_PASSWORD", "k3y"}}));
  // The environment sets just the password, so the user name is the default.
  EXPECT_EQ(creds.Username, "vek-service");
  // The comparison covers the encoded text, so the order of the JSON keys and the absence of
  // spaces matter too. The URL-safe alphabet has "-" and "_" where plain Base64 has "+" and "/".
  EXPECT_EQ(creds.AuthHeader(), base::Base64URL(R"({"username":"vek-service","password":"k3y"})"));
  // A password that is not UTF-8 is replaced in the header, never thrown on.
  EXPECT_NO_THROW(RegistryCredentials({"u", "\xff\xfe"}).AuthHeader());
}

}  // namespace
}  // namespace vek::runtime
