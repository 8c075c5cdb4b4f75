#include "e2e/checkpoint_fixture.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "e2e/sandbox.hpp"
#include "support/build_paths.hpp"
#include "support/checkpoint_images.hpp"
#include "support/engine_sandbox.hpp"
#include "vek/base/process.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/application.hpp"
#include "vek/runtime/inventory.hpp"

namespace vek::e2e {

using testing::RunProgram;
using testing::Spawn;

std::string docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  return base::RunProcess(args, {"", std::chrono::seconds(120), true}).Output;
}

BindMount::BindMount(const std::filesystem::path& source, std::filesystem::path where) : target(std::move(where)) {
  ok = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

BindMount::~BindMount() {
  if (ok) ::umount(target.c_str());
}

CheckpointTest::CheckpointTest() : tmp(FreshTmpdir()), cache(tmp / "cache") {}

void CheckpointTest::SetUp() {
  auto& sandbox = testing::EngineSandbox::Get();
  ASSERT_TRUE(sandbox.Ok()) << sandbox.Why();
  ca = std::make_unique<testing::TestCA>(dir.Path(), kServiceHosts);
  ASSERT_TRUE(ca->Ok);
  service = std::make_unique<testing::HttpsPeer>(*ca, testing::HttpsPeer::Mode::Tls, 443);
  ASSERT_TRUE(testing::WaitForPort(443, 2000)) << "port 443 is taken";

  std::string hostsText = "127.0.0.1 localhost\n";
  for (const auto& name : kServiceHosts) hostsText += "127.0.0.1 " + name + "\n";
  testing::WriteFile(dir / "hosts", hostsText);
  std::filesystem::create_directories(dir / "etc-docker");
  std::filesystem::create_directories(dir / "systemd");
  std::filesystem::create_directories("/etc/docker");
  std::filesystem::create_directories("/etc/systemd/system");
  hosts = std::make_unique<BindMount>(dir / "hosts", "/etc/hosts");
  etcDocker = std::make_unique<BindMount>(dir / "etc-docker", "/etc/docker");
  systemd = std::make_unique<BindMount>(dir / "systemd", "/etc/systemd/system");
  ASSERT_TRUE(hosts->ok && etcDocker->ok && systemd->ok);

  std::filesystem::create_directories(dir / "bin");
  testing::WriteFile(dir / "bin" / "systemctl", "#!/bin/sh\necho \"$*\" >> " + (dir / "systemctl.log").string() + "\n");
  ::chmod((dir / "bin" / "systemctl").c_str(), 0755);

  // Every image of the defaults is on the engine already, under the service's registry name,
  // and so are the browsers' images, which a station's agents may need (imported by the first
  // case that needs them): no case depends on which ran before it.
  std::vector<std::string> images;
  for (const auto& image : testing::CheckpointImages()) images.push_back(kServiceRegistry + "/" + image);
  deploy::Application app = deploy::NewApp();
  images = runtime::AppendBrowserImages(*app.Browsers, images);
  ASSERT_TRUE(sandbox.MakeLocal(images));
  std::filesystem::create_directories("/opt/vek");

  routes.Enrolment =
      testing::StationRecord{.Secret = kSecret,
                             .Token = kStationToken,
                             .TunnelID = "tunnel-e2e-1",
                             .Activate = true,
                             .Agents = {{"cbot", 1}, {"fpm", 1}, {"jmeter2", 1}, {"jmeter4", 0}, {"webdriver", 0}}}
          .Enrolment();
  service->Answer([this](const testing::Received& r) { return routes.Answer(r); });
}

void CheckpointTest::removeCheckpoint() {
  // One call for all: the engine removes them side by side.
  std::vector<std::string> rm = {"rm", "-f"};
  std::stringstream ids(docker({"ps", "-aq", "--filter", kMember}));
  for (std::string id; std::getline(ids, id);) rm.push_back(id);
  if (rm.size() > 2) docker(rm);
  removeNetwork("vek-checkpoint");
  std::vector<std::string> volumes = {"volume", "rm", "-f"};
  std::stringstream names(docker({"volume", "ls", "-q", "--filter", kMember}));
  for (std::string name; std::getline(names, name);) volumes.push_back(name);
  if (volumes.size() > 3) docker(volumes);
}

namespace {

// Restarts the tests' engine (the oldest dockerd; a second engine of the swarm cases is younger)
// and waits until it answers again.
void restartSandboxEngine() {
  std::string pid = base::TrimSpace(base::RunProcess({"pgrep", "-xo", "dockerd"}).Output);
  if (pid.empty()) return;
  base::RunProcess({"kill", pid});
  for (int tries = 0; tries < 120 && std::filesystem::exists("/proc/" + pid); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // In a session of its own, so that the engine outlives this case's process group; and in the
  // machine's mount namespace, not this case's, whose mounts (a bound /opt/vek among them) the
  // engine would otherwise keep seeing after the case.
  base::RunProcess({"nsenter", "--mount=" + MachineMountNamespace(), "setsid", "-w",
                    std::string(testing::kSourceDir) + "/scripts/sandbox-engine"});
}

}  // namespace

void CheckpointTest::removeNetwork(const std::string& name) {
  // A container removed a moment ago may still hold its endpoint on a busy engine: the network
  // goes once the engine lets it, within half a minute.
  for (int tries = 0; tries < 60; ++tries) {
    std::string said = docker({"network", "rm", name});
    if (said.find("active endpoints") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Still held with no container on it: the engine has lost count of the network's endpoints
  // (seen with Docker 20.10), which only a restart of the engine mends. Every later case would
  // meet the network otherwise.
  if (base::TrimSpace(docker({"network", "inspect", "--format", "{{len .Containers}}", name})) != "0") return;
  restartSandboxEngine();
  docker({"network", "rm", name});
}

std::map<std::string, std::string> CheckpointTest::runEnv(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env = {
      {"SSL_CERT_FILE", ca->CAFile.string()},
      {"PATH", (dir / "bin").string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"VEK_REGISTRY_PASSWORD", kRegistryPassword}};
  for (auto& [k, v] : extra) env[k] = v;
  return BaseEnv(tmp, env);
}

std::map<std::string, std::string> CheckpointTest::registryEnv(const std::string& password,
                                                               std::map<std::string, std::string> extra) {
  auto& sandbox = testing::EngineSandbox::Get();
  // The installer trusts both the service's CA and the registry's (the registry is probed too).
  testing::WriteFile(dir / "both.crt", testing::ReadFile(ca->CAFile) + testing::ReadFile(sandbox.CAFile()));
  std::map<std::string, std::string> env = {
      {"SSL_CERT_FILE", (dir / "both.crt").string()},
      {"VEK_GENERAL_REGISTRY_URL", "https://" + sandbox.Registry()},
      {"VEK_REGISTRY_USERNAME", sandbox.User()},
      {"VEK_REGISTRY_PASSWORD", password.empty() ? sandbox.Password() : password}};
  for (auto& [k, v] : extra) env[k] = v;
  return runEnv(env);
}

std::map<std::string, std::string> CheckpointTest::proxyEnv(int port) {
  return runEnv({{"VEK_PROXY_URL", "http://127.0.0.1:" + std::to_string(port)},
                 {"VEK_PROXY_USERNAME", "proxyuser"},
                 {"VEK_PROXY_PASSWORD", kProxyPassword}});
}

testing::Ran CheckpointTest::run(std::vector<std::string> args, std::map<std::string, std::string> env,
                                 const std::string& input) {
  if (args.empty() || args[0] != "--lang") args.insert(args.begin(), {"--lang", "en"});
  return RunProgram(Spawn{testing::kProgram, args, env.empty() ? runEnv() : env}, input);
}

namespace {

constexpr const char* kConnectedRegistry = "127.0.0.2";

}  // namespace

std::unique_ptr<CheckpointTest::ConnectedHost> CheckpointTest::connectedHost() {
  const auto root = dir / "service-registry";
  if (!serviceRegistry) {
    std::filesystem::create_directories(root / "certs");
    std::filesystem::copy_file(ca->CAFile, root / "certs" / "ca.crt",
                               std::filesystem::copy_options::overwrite_existing);
    // Its access log (standard output) and the rest into one file: a pipe nobody reads would
    // stop the registry once full.
    serviceRegistry = std::make_unique<testing::Child>(testing::Spawn{
        "/bin/sh",
        {"-c", "exec \"$0\" \"$@\" >>\"$VEK_REGISTRY_LOG\" 2>&1",
         std::string(testing::kSourceDir) + "/scripts/sandbox-registry", "serve", (root / "store").string(), "443",
         "vek-service", kRegistryPassword, ca->CertFile.string(), ca->KeyFile.string(), ca->CAFile.string()},
        {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
         {"VEK_REGISTRY_ADDRESS", kConnectedRegistry},
         {"VEK_REGISTRY_LOG", (root / "registry.log").string()}}});
    EXPECT_TRUE(testing::WaitForPort(443, 10000, kConnectedRegistry)) << testing::ReadFile(root / "registry.log");
  }
  auto connected = std::make_unique<ConnectedHost>(ConnectedHost{*this, testing::ReadFile(dir / "hosts")});
  std::string hostsText;
  std::stringstream lines(connected->hostsBefore);
  for (std::string line; std::getline(lines, line);)
    if (line.find(kServiceRegistry) == std::string::npos) hostsText += line + "\n";
  testing::WriteFile(dir / "hosts", hostsText + kConnectedRegistry + " " + kServiceRegistry + "\n");
  // Every image of the registry's name the engine has, copied as a registry holds it (skopeo
  // compresses the layers and keeps each configuration, so the image IDs are the engine's):
  // the first alone (the images share their layers), then four at a time, each tried again when
  // two pushes of one blob meet in the registry; what it has already is not sent again.
  std::vector<std::string> images;
  std::stringstream listed(docker({"images", "--format", "{{.Repository}}:{{.Tag}}"}));
  for (std::string image; std::getline(listed, image);)
    if (image.starts_with(kServiceRegistry + "/")) images.push_back(image);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto copyOne = [&](const std::string& image) {
    base::ProcessResult copied;
    for (int attempt = 0; attempt == 0 || (attempt < 3 && !copied.Ok()); ++attempt)
      copied = base::RunProcess(
          {"skopeo", "copy", "--quiet", "--dest-creds", "vek-service:" + kRegistryPassword, "--dest-cert-dir",
           (root / "certs").string(), "docker-daemon:" + image, "docker://" + image},
          {"", std::chrono::seconds(120), true});
    if (!copied.Ok()) ADD_FAILURE() << image << ": " << copied.Output, ++failed;
  };
  if (!images.empty()) copyOne(images[next++]);
  auto copy = [&] {
    for (std::size_t i = next++; i < images.size(); i = next++) copyOne(images[i]);
  };
  std::vector<std::thread> copiers;
  for (int w = 0; w < 4; ++w) copiers.emplace_back(copy);
  for (auto& copier : copiers) copier.join();
  return connected;
}

CheckpointTest::ConnectedHost::~ConnectedHost() { testing::WriteFile(test.dir / "hosts", hostsBefore); }

testing::Ran CheckpointTest::createBundle(std::vector<std::string> args, std::map<std::string, std::string> env,
                                          const std::string& input) {
  auto connected = connectedHost();
  args.insert(args.begin(), {"bundle", "create"});
  return run(args, env, input);
}

testing::Ran CheckpointTest::install(std::vector<std::string> extraArgs, const std::string& input) {
  extraArgs.insert(extraArgs.begin(), "install");
  return run(extraArgs, {}, input);
}

std::vector<std::string> CheckpointTest::targets() {
  std::vector<std::string> out;
  for (const auto& r : service->Requests()) out.push_back(r.Method + " " + r.Target);
  return out;
}

std::vector<testing::Received> CheckpointTest::requestsTo(const std::string& prefix) {
  std::vector<testing::Received> out;
  for (auto& r : service->Requests())
    if (r.Target.starts_with(prefix)) out.push_back(r);
  return out;
}

nlohmann::json CheckpointTest::lastReport() {
  auto reports = requestsTo("/v3/stations/end-install");
  if (reports.empty()) return nullptr;
  return nlohmann::json::parse(reports.back().Body, nullptr, false);
}

void CheckpointTest::expectReportedFailure(const std::string& context) {
  auto requests = service->Requests();
  ASSERT_FALSE(requests.empty()) << "nothing was sent to the service\n" << context;
  // The report is the run's last word to the service.
  EXPECT_EQ(requests.back().Target, "/v3/stations/end-install?token=" + kStationToken) << context;
  auto report = nlohmann::json::parse(requests.back().Body, nullptr, false);
  EXPECT_EQ(report["success"], false) << context;
  EXPECT_EQ(report["activate"], false) << context;
}

void CheckpointTest::expectTokenNotSpent() {
  for (const auto& request : service->Requests())
    EXPECT_FALSE(request.Target.starts_with("/v3/stations/start-install")) << request.Target;
}

std::string CheckpointTest::log() { return testing::ReadFile(LogFolder() / "vek-installer.log"); }

std::string CheckpointTest::containerOf(const std::string& name) {
  std::string ids =
      docker({"ps", "-q", "--no-trunc", "--filter", kMember, "--filter", "label=example.vek-monitoring/name=" + name});
  return ids.substr(0, ids.find('\n'));
}

int CheckpointTest::countOf(const std::string& name) {
  std::string ids = docker({"ps", "-q", "--filter", kMember, "--filter", "label=example.vek-monitoring/name=" + name});
  return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

std::string CheckpointTest::containerEnvironments() {
  std::string all;
  std::stringstream ids(docker({"ps", "-q", "--filter", kMember}));
  for (std::string id; std::getline(ids, id);) all += docker({"inspect", "--format", "{{json .Config.Env}}", id});
  return all;
}

nlohmann::json CheckpointTest::validated(const std::string& output, const std::string& schema) {
  testing::WriteFile(dir / "output.json", output);
  auto valid = base::RunProcess(
      {"python3", "-c",
       "import json,sys,jsonschema; jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))",
       (dir / "output.json").string(), std::string(testing::kSourceDir) + "/docs/" + schema},
      {"", std::chrono::seconds(60), true});
  EXPECT_TRUE(valid.Ok()) << valid.Output << output;
  return nlohmann::json::parse(output, nullptr, false);
}

}  // namespace vek::e2e
