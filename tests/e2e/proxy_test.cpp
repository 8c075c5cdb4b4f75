// A proxy for the checkpoint: given at the install, set and cleared later, and the engine's
// drop-in that carries it.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <ranges>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/checkpoint_fixture.hpp"
#include "e2e/sandbox.hpp"
#include "support/build_paths.hpp"
#include "support/checkpoint_images.hpp"
#include "support/engine_sandbox.hpp"
#include "support/extra_engine.hpp"
#include "vek/actions/kerberos.hpp"
#include "vek/base/host.hpp"
#include "vek/base/process.hpp"
#include "vek/base/run_lock.hpp"
#include "vek/deploy/application.hpp"
#include "vek/runtime/inventory.hpp"

namespace vek::e2e {
namespace {

using testing::Reply;
using testing::RunProgram;
using testing::Spawn;

struct ProxyTest : CheckpointTest {};

// Through a real proxy with a password: the engine's drop-in, the service reached through it.
TEST_F(ProxyTest, ThroughAProxyGivenInTheEnvironment) {
  // Two names of this machine for the registry: one the operator keeps off the proxy, one not.
  testing::WriteFile(dir / "hosts", testing::ReadFile(dir / "hosts") + "127.0.0.1 mirror.internal registry.lan\n");
  testing::TempDir proxyDir;
  testing::TinyProxy proxy(proxyDir.Path(), "proxyuser", "proxy_pw-42");
  ASSERT_TRUE(proxy.Ok());
  auto env = proxyEnv(proxy.Port());
  // An entry the engine's NO_PROXY cannot take stops the install before anything is written.
  auto refused =
      run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env", "--no-proxy", "a b"}, env);
  EXPECT_EQ(refused.Status, 1) << refused.Output;
  EXPECT_NE(refused.Output.find(" ! the NO_PROXY entry \"a b\" is not a host name, address or CIDR"), std::string::npos)
      << refused.Output;
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/docker.service.d/http-proxy.env"));
  EXPECT_TRUE(service->Requests().empty());

  auto ran = run({"install", "--token", kOneTimeToken, "--activate", "--proxy", "--proxy-input", "env", "--no-proxy",
                  "mirror.internal,10.20.0.0/16"},
                 env);
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find(" ✓ Loading proxy configuration to docker\n"), std::string::npos) << ran.Output;
  // The drop-in, which `systemctl show` prints to anyone, names the root-only file with the password.
  std::string dropIn = testing::ReadFile("/etc/systemd/system/docker.service.d/http-proxy.conf");
  EXPECT_EQ(dropIn, "[Service]\nEnvironmentFile=/etc/systemd/system/docker.service.d/http-proxy.env\n");
  std::string environment = testing::ReadFile("/etc/systemd/system/docker.service.d/http-proxy.env");
  EXPECT_NE(environment.find("HTTP_PROXY=\"http://proxyuser:proxy_pw-42@127.0.0.1:"), std::string::npos) << environment;
  // The engine reaches loopback (a local registry) and the operator's hosts without the proxy.
  EXPECT_NE(environment.find("\nNO_PROXY=\"localhost,127.0.0.0/8,::1,mirror.internal,10.20.0.0/16\"\n"),
            std::string::npos)
      << environment;
  // The drop-in and daemon.json changed: one reload, one restart.
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "daemon-reload\nrestart docker\n");
  std::string tunnels = testing::ReadFile(proxyDir / "tinyproxy.log");
  for (const auto& host : kServiceHosts)
    EXPECT_NE(tunnels.find("CONNECT " + host + ":443"), std::string::npos) << host << "\n" << tunnels;
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["proxy"]["username"], "proxyuser");
  // The services given the proxy reach the same hosts, and each other, without it.
  std::string agent = containerOf("tls-agent");
  ASSERT_FALSE(agent.empty());
  std::string agentEnv = "\n" + docker({"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}", agent});
  EXPECT_NE(agentEnv.find("\nNO_PROXY=localhost,127.0.0.0/8,::1,mirror.internal,10.20.0.0/16,"), std::string::npos)
      << agentEnv;
  EXPECT_NE(agentEnv.find(",redis,"), std::string::npos) << agentEnv;

  // The stand-in systemctl restarted nothing: the engine runs without the proxy, and status says
  // so (a drop-in is no proxy in force), with what mends it and without the password.
  auto drifted = run({"status"}, env);
  EXPECT_EQ(drifted.Status, 2) << drifted.Output;
  EXPECT_NE(drifted.Output.find("The Docker engine does not run with this proxy: it runs with no proxy; it is to "
                                "have http://"),
            std::string::npos)
      << drifted.Output;
  EXPECT_NE(drifted.Output.find("Next: run proxy with the checkpoint's proxy again"), std::string::npos)
      << drifted.Output;
  EXPECT_EQ(drifted.Output.find("proxy_pw-42"), std::string::npos) << drifted.Output;

  // An engine started with that environment file, as systemd starts it, reaches the listed
  // host straight and any other through the proxy. (Loopback addresses and "localhost" it
  // never sends through a proxy, so only names show what NO_PROXY does.)
  auto& sandbox = testing::EngineSandbox::Get();
  const std::string port = sandbox.Registry().substr(sandbox.Registry().find(':') + 1);
  auto engineEnv = testing::ReadEnvironmentFile("/etc/systemd/system/docker.service.d/http-proxy.env");
  EXPECT_EQ(engineEnv["NO_PROXY"], "localhost,127.0.0.0/8,::1,mirror.internal,10.20.0.0/16");
  {
    testing::ExtraEngine engine(dir / "proxied-engine", {.Env = engineEnv,
                                                         .Args = {"--insecure-registry=mirror.internal:" + port,
                                                                  "--insecure-registry=registry.lan:" + port}});
    ASSERT_TRUE(engine.Ok()) << engine.Why();
    for (const std::string host : {"mirror.internal", "registry.lan"})
      base::RunProcess({"docker", "-H", engine.Host(), "pull", host + ":" + port + "/redis:6"},
                       {"", std::chrono::seconds(60), true});
    // That engine runs with the checkpoint's proxy and NO_PROXY: status finds no drift, and the
    // plan of the same proxy keeps the engine; a NO_PROXY of its own alone restarts it, and the
    // plan says so (the files change for it, as the run writes them).
    auto onIt = env;
    onIt["DOCKER_HOST"] = engine.Host();
    // The JSON alone is standard output.
    auto document = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--lang", "en"});
      auto looked = testing::RunProgram(
          testing::Spawn{testing::kProgram, args, onIt, std::nullopt, false, (dir / "json.err").string()});
      return nlohmann::json::parse(looked.Output, nullptr, false);
    };
    auto status = document({"status", "--output", "json"});
    EXPECT_TRUE(status["engineDrift"].is_null()) << status.dump(2);
    auto engineStep = [&](const std::vector<std::string>& noProxy) {
      std::vector<std::string> args{"proxy", "--proxy-input", "env", "--dry-run", "--output", "json"};
      args.insert(args.end(), noProxy.begin(), noProxy.end());
      auto plan = document(args);
      std::string steps;
      for (const auto& step : plan["steps"])
        if (step["area"] == "engine" || step["subject"].get<std::string>().find("http-proxy") != std::string::npos)
          steps += step["area"].get<std::string>() + " " + step["action"].get<std::string>() + ": " +
                   step["why"].get<std::string>() + "\n";
      return steps;
    };
    std::string same = engineStep({"--no-proxy", "mirror.internal,10.20.0.0/16"});
    EXPECT_NE(same.find("engine keep"), std::string::npos) << same;
    EXPECT_EQ(same.find("files write"), std::string::npos) << same;
    std::string other = engineStep({"--no-proxy", "mirror.internal"});
    EXPECT_NE(other.find("engine reload and restart: it runs with NO_PROXY \"localhost,127.0.0.0/8,::1,mirror.internal,"
                         "10.20.0.0/16\"; it is to have \"localhost,127.0.0.0/8,::1,mirror.internal\""),
              std::string::npos)
        << other;
    EXPECT_NE(other.find("files write"), std::string::npos) << other;
  }
  std::string proxied = testing::ReadFile(proxyDir / "tinyproxy.log");
  EXPECT_NE(proxied.find("CONNECT registry.lan:" + port), std::string::npos) << proxied;
  EXPECT_EQ(proxied.find("mirror.internal"), std::string::npos) << proxied;
  EXPECT_NE(sandbox.RegistryLog().find("mirror.internal:" + port), std::string::npos);
  EXPECT_EQ(ran.Output.find("proxy_pw-42"), std::string::npos);
  EXPECT_EQ(log().find("proxy_pw-42"), std::string::npos);

  // A proxy asked for in the environment that is not there.
  removeCheckpoint();
  std::filesystem::remove_all(cache);
  auto missing = install({"--token", kOneTimeToken, "--proxy", "--proxy-input", "env"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Output.find(" ! You selected option to load proxy configuration from env variables"),
            std::string::npos)
      << missing.Output;
}

// A proxy set after the installation reaches the engine's drop-in and the services, which keep
// the operator's values; clearing it leaves no trace in the stored values either.
TEST_F(ProxyTest, ProxySetAndClearedAfterTheInstallation) {
  auto installed = install({"--token", kOneTimeToken, "--activate", "--set", "cbot.replicas=2"});
  ASSERT_EQ(installed.Status, 0) << installed.Output;
  testing::TempDir proxyDir;
  testing::TinyProxy tiny(proxyDir.Path(), "proxyuser", "proxy_pw-42");
  ASSERT_TRUE(tiny.Ok());
  auto env = proxyEnv(tiny.Port());
  auto set = run({"proxy", "--proxy-input", "env"}, env);
  ASSERT_EQ(set.Status, 0) << set.Output;
  // The services are waited for before they are said to run.
  const auto loading = set.Output.find(" ✓ Loading proxy configuration to docker\n");
  ASSERT_NE(loading, std::string::npos) << set.Output;
  EXPECT_NE(set.Output.find(" ✓ All components were started\n", loading), std::string::npos) << set.Output;
  const std::string dropInPath = "/etc/systemd/system/docker.service.d/http-proxy.conf";
  const std::string environmentPath = "/etc/systemd/system/docker.service.d/http-proxy.env";
  std::string environment = testing::ReadFile(environmentPath);
  EXPECT_NE(environment.find("HTTP_PROXY=\"http://proxyuser:proxy_pw-42@127.0.0.1:"), std::string::npos) << environment;
  EXPECT_TRUE(testing::ReadFile(dir / "systemctl.log").ends_with("daemon-reload\nrestart docker\n"));
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["proxy"]["hostname"], "127.0.0.1");
  EXPECT_EQ(countOf("cbot"), 2);  // the operator's values stay
  EXPECT_NE(containerEnvironments().find("VEK_PROXY_HOST=127.0.0.1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));
  EXPECT_EQ(set.Output.find("proxy_pw-42"), std::string::npos);
  // Two updates behind the proxy: the tree the second replaces, rendered with the proxy, goes to
  // the history.
  ASSERT_EQ(run({"update", "--set", "cbot.replicas=3", "--settle", "1"}).Status, 0);
  ASSERT_EQ(run({"update", "--set", "cbot.replicas=1", "--settle", "1"}).Status, 0);

  auto cleared = run({"proxy", "--rm"});
  ASSERT_EQ(cleared.Status, 0) << cleared.Output;
  EXPECT_FALSE(std::filesystem::exists(dropInPath));
  EXPECT_FALSE(std::filesystem::exists(environmentPath));
  stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_TRUE(stored["proxy"].is_null());
  EXPECT_EQ(stored["Values"]["global"]["proxy"]["password"], "");
  EXPECT_EQ(testing::ReadFile(cache / "cache.json").find("proxy_pw-42"), std::string::npos);
  EXPECT_EQ(stored["Values"]["cbot"]["replicas"], 1);
  EXPECT_EQ(countOf("cbot"), 1);
  EXPECT_EQ(containerEnvironments().find("VEK_PROXY_HOST=127.0.0.1"), std::string::npos);
  // Back to the values before the last update: the operator's, without the proxy that is gone.
  auto back = run({"rollback", "--settle", "1"});
  ASSERT_EQ(back.Status, 0) << back.Output;
  EXPECT_EQ(countOf("cbot"), 3);
  EXPECT_EQ(containerEnvironments().find("VEK_PROXY_HOST=127.0.0.1"), std::string::npos);
  EXPECT_EQ(containerEnvironments().find("proxy_pw-42"), std::string::npos);

  // Through the options, the password asked for at the prompt (and never echoed in the output).
  auto typed =
      run({"proxy", "--proxy-url", "http://127.0.0.1:" + std::to_string(tiny.Port()), "--proxy-username", "proxyuser"},
          {}, "proxy_pw-42\n");
  ASSERT_EQ(typed.Status, 0) << typed.Output;
  EXPECT_NE(typed.Output.find("Insert proxy password:"), std::string::npos) << typed.Output;
  EXPECT_NE(testing::ReadFile(environmentPath).find("HTTP_PROXY=\"http://proxyuser:proxy_pw-42@127.0.0.1:"),
            std::string::npos);
  EXPECT_EQ(typed.Output.find("proxy_pw-42"), std::string::npos);
  EXPECT_EQ(log().find("proxy_pw-42"), std::string::npos);

  // Nothing to read the proxy from: the cause is named, with status 1.
  auto missing = run({"proxy", "--proxy-input", "env"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Output.find(" ! Action failed with error - "), std::string::npos) << missing.Output;

  // The engine's files cannot be written, or the service manager fails: each is an error with
  // status 1, and nothing after it says the proxy was loaded or the components started.
  auto other = "http://127.0.0.1:" + std::to_string(tiny.Port() + 1);
  std::filesystem::remove(environmentPath);
  std::filesystem::create_directories(environmentPath);
  auto unwritable = run({"proxy", "--proxy-url", other});
  std::filesystem::remove(environmentPath);
  testing::WriteFile(dir / "bin" / "systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  auto managerDown = run({"proxy", "--proxy-url", other});
  for (const auto& failed : {unwritable, managerDown}) {
    EXPECT_EQ(failed.Status, 1) << failed.Output;
    EXPECT_EQ(failed.Output.find("Loading proxy configuration to docker"), std::string::npos) << failed.Output;
    EXPECT_EQ(failed.Output.find("All components were started"), std::string::npos) << failed.Output;
  }
  EXPECT_NE(unwritable.Output.find("the Docker proxy configuration cannot be saved"), std::string::npos)
      << unwritable.Output;
  EXPECT_NE(managerDown.Output.find("systemctl daemon-reload failed"), std::string::npos) << managerDown.Output;
  // The same proxy again once the service manager works: the drop-in is as written, but the
  // engine never took it, so it is reloaded and restarted now.
  testing::WriteFile(dir / "bin" / "systemctl", "#!/bin/sh\necho \"$*\" >> " + (dir / "systemctl.log").string() + "\n");
  std::filesystem::remove(dir / "systemctl.log");
  auto retried = run({"proxy", "--proxy-url", other, "--settle", "1"});
  EXPECT_EQ(retried.Status, 0) << retried.Output;
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "daemon-reload\nrestart docker\n");
}

// An install refused before the enrolment (at the host's checks: the subnet asked for is another
// network's) leaves no proxy for the engine's next restart. A drop-in written by an install whose
// engine restart then failed is not taken for done by the next run: the engine is reloaded and
// restarted then, and the record of the pending change goes once it is.
TEST_F(ProxyTest, ARefusedInstallLeavesNoProxyAndAnUnappliedOneIsAppliedByTheNextRun) {
  testing::TempDir proxyDir;
  testing::TinyProxy proxy(proxyDir.Path(), "proxyuser", "proxy_pw-42");
  ASSERT_TRUE(proxy.Ok());
  auto env = proxyEnv(proxy.Port());
  docker({"network", "create", "--subnet", "10.251.0.0/24", "vek-test-blocker"});
  auto stopped =
      run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env", "--subnet", "10.251.0.0/24"}, env);
  docker({"network", "rm", "vek-test-blocker"});
  EXPECT_EQ(stopped.Status, 1) << stopped.Output;
  EXPECT_NE(stopped.Output.find("the one-time token was not used"), std::string::npos) << stopped.Output;
  for (const char* file : {"http-proxy.env", "http-proxy.conf"})
    EXPECT_FALSE(std::filesystem::exists(std::string("/etc/systemd/system/docker.service.d/") + file)) << file;
  EXPECT_FALSE(std::filesystem::exists(dir / "systemctl.log"));
  auto untouched = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_FALSE(untouched.contains("enginePending")) << untouched;
  EXPECT_TRUE(untouched["proxy"].is_null()) << untouched;

  // The service manager fails after the drop-in is written: the token is still unspent, and the
  // change is on record.
  const std::string logging = testing::ReadFile(dir / "bin" / "systemctl");
  testing::WriteFile(dir / "bin" / "systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  auto halted = run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env"}, env);
  testing::WriteFile(dir / "bin" / "systemctl", logging);
  EXPECT_EQ(halted.Status, 1) << halted.Output;
  EXPECT_EQ(routes.Redemptions(kOneTimeToken), 0);
  EXPECT_TRUE(std::filesystem::exists("/etc/systemd/system/docker.service.d/http-proxy.env"));
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["enginePending"], "reload");

  // The next run's plan has it too, and leaves it pending.
  auto planned = run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env", "--dry-run"}, env);
  EXPECT_EQ(planned.Status, 0) << planned.Output;
  EXPECT_NE(planned.Output.find("reload and restart docker: engine settings an earlier run wrote are not in force yet"),
            std::string::npos)
      << planned.Output;
  EXPECT_FALSE(std::filesystem::exists(dir / "systemctl.log"));

  routes.Enrolment.clear();  // the next run stops at the enrolment, past the engine's restart
  auto next = run({"install", "--token", kOneTimeToken, "--proxy", "--proxy-input", "env"}, env);
  EXPECT_EQ(next.Status, 1) << next.Output;
  EXPECT_EQ(testing::ReadFile(dir / "systemctl.log"), "daemon-reload\nrestart docker\n");
  EXPECT_FALSE(nlohmann::json::parse(testing::ReadFile(cache / "cache.json")).contains("enginePending"));
}

}  // namespace
}  // namespace vek::e2e
