// The common preparation and the start, stop and update commands, run as an operator would,
// against the sandbox's real engine and compose.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/sandbox.hpp"
#include "support/build_paths.hpp"
#include "support/engine_sandbox.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vek/base/process.hpp"
#include "vek/base/run_lock.hpp"

namespace vek::e2e {
namespace {

using testing::RunProgram;
using testing::Spawn;

const std::string kRegistry = "localhost:5999";  // only names the images; nothing is pulled from it
const std::string kMember = "label=example.vek-monitoring/part-of=vek-checkpoint";

struct CommandsTest : ::testing::Test {
  std::filesystem::path tmp = FreshTmpdir();
  std::filesystem::path cache = tmp / "cache";

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("VEK_GENERAL_REGISTRY_URL", "https://" + kRegistry);
    return BaseEnv(tmp, extra);
  }
  testing::Ran run(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                   std::string input = "") {
    return RunProgram(Spawn{testing::kProgram, std::move(args), env(std::move(extra))}, input);
  }
  static std::string docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return base::RunProcess(args, {"", std::chrono::seconds(120), true}).Output;
  }
  static int members(bool all = false) {
    std::string out = docker({"ps", all ? "-aq" : "-q", "--filter", kMember});
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
};

TEST_F(CommandsTest, PreparationLinesInTheChosenLanguage) {
  auto ran = run({"--lang", "es", "stop"});
  ASSERT_EQ(ran.Status, 0) << ran.Output;
  for (const char* line :
       {"==> Inicialización\n\n ✓ Preparando la interfaz del terminal\n ✓ Cargando la configuración\n"
        " ✓ Cargando la caché\n\n==> Ejecutando comprobaciones básicas\n\n"
        " ✓ Comprobando la versión del kernel\n ✓ Comprobando las versiones mínimas\n"
        " ✓ Comprobando el comando docker-compose\n",
        "==> Stopping application components ...\n\n ✓ All services are exited\n"})
    EXPECT_NE(ran.Output.find(line), std::string::npos) << ran.Output;
  EXPECT_TRUE(std::filesystem::exists(cache / "cache.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "vek_installer.lock"));

  ran = run({"--lang", "fr", "stop"});
  EXPECT_EQ(ran.Status, 0);
  EXPECT_NE(ran.Output.find(" ✓ Vérification des versions minimales\n"), std::string::npos) << ran.Output;
}

TEST_F(CommandsTest, PreparationFailuresEndWithStatusOne) {
  auto down = run({"--lang", "en", "stop"}, {{"DOCKER_HOST", "unix:///nonexistent.sock"}});
  EXPECT_EQ(down.Status, 1);
  EXPECT_NE(
      down.Output.find(" ! Checking minimum versions\n ! Can not connect with the local installation of docker, did "
                       "you start it?\n"),
      std::string::npos)
      << down.Output;
  EXPECT_TRUE(std::filesystem::exists(cache / "cache.json"));  // step 5 ran before the checks

  // A `docker` without the compose plugin.
  testing::TempDir bin;
  testing::WriteFile(bin / "docker", "#!/bin/sh\necho 'compose: no such plugin' >&2\nexit 1\n");
  ::chmod((bin / "docker").c_str(), 0755);
  auto noCompose = run({"--lang", "en", "stop"}, {{"PATH", bin.Path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(noCompose.Status, 1);
  EXPECT_NE(
      noCompose.Output.find(" ! Checking docker-compose command\n ! Installer can not run docker-compose command."),
      std::string::npos)
      << noCompose.Output;
  // What the check's command printed goes to the log, never to the operator.
  EXPECT_EQ(noCompose.Output.find("no such plugin"), std::string::npos) << noCompose.Output;

  testing::WriteFile(tmp / "vek_installer.lock", "");
  auto locked = run({"--lang", "en", "stop"});
  EXPECT_EQ(locked.Status, 1);
  EXPECT_NE(locked.Output.find(" ! Can not obtain the lock, the previous lock file exists...\n"), std::string::npos)
      << locked.Output;
  EXPECT_TRUE(std::filesystem::exists(tmp / "vek_installer.lock"));

  // A lock whose owner runs names it; one whose owner is gone is taken over with a warning.
  long self = ::getpid();
  testing::WriteFile(tmp / "vek_installer.lock", fmt::format("{} {}\n", self, *base::ProcessStart(self)));
  int held = ::open((tmp / "vek_installer.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto busy = run({"--lang", "en", "stop"});
  ::close(held);
  EXPECT_EQ(busy.Status, 1);
  EXPECT_NE(busy.Output.find((tmp / "vek_installer.lock").string() + " is held by process " + std::to_string(self)),
            std::string::npos)
      << busy.Output;
  testing::WriteFile(tmp / "vek_installer.lock", fmt::format("{} 1\n", self));  // that number, another start
  auto takenOver = run({"--lang", "en", "stop"});
  EXPECT_EQ(takenOver.Output.find("Can not obtain the lock"), std::string::npos) << takenOver.Output;
  EXPECT_NE(testing::ReadFile(LogFolder() / "vek-installer.log").find("no longer runs; taking it over"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp / "vek_installer.lock"));

  std::filesystem::remove(tmp / "vek_installer.lock");

  // An engine that does not exist is refused with the command line, before anything is done.
  std::filesystem::remove(cache / "cache.json");
  auto unknown = run({"--lang", "en", "-e", "kubernetes", "start"});
  EXPECT_EQ(unknown.Status, 1) << unknown.Output;
  EXPECT_NE(unknown.Output.find(" ! --engine: kubernetes not in {docker,swarm}\n"), std::string::npos)
      << unknown.Output;
  EXPECT_FALSE(std::filesystem::exists(cache / "cache.json"));

  // An engine that cannot be used is refused at the step that needs it, after the cache exists.
  for (auto [args, extra, why] :
       std::vector<std::tuple<std::vector<std::string>, std::map<std::string, std::string>, std::string>>{
           {{"--lang", "en", "start"},
            {{"DOCKER_HOST", "ftp://nowhere"}},
            "unable to parse docker host `ftp://nowhere`"}}) {
    std::filesystem::remove(cache / "cache.json");
    auto refused = run(args, extra);
    EXPECT_EQ(refused.Status, 1);
    EXPECT_NE(refused.Output.find(" ✓ Loading cache\n\n==> Running basic sanity checks\n\n ✓ Checking kernel version\n"
                                  " ! Checking minimum versions\n ! " +
                                  why + "\n"),
              std::string::npos)
        << refused.Output;
    EXPECT_TRUE(std::filesystem::exists(cache / "cache.json"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "vek_installer.lock"));
  }
}

// start, update and stop of a checkpoint whose images are on the engine already.
TEST_F(CommandsTest, StartUpdateAndStopOnTheRealEngine) {
  auto& sandbox = testing::EngineSandbox::Get();
  ASSERT_TRUE(sandbox.Ok()) << sandbox.Why();
  // Every image of the defaults, made from the test image.
  for (const char* image : {"debian12/vek-optunnel-client:24.4.2-prod",
                            "redis:6",
                            "alpine3/vek-pop-nginx:24.1-prod",
                            "pdns-recursor:4.7",
                            "rocky9/vek-pop-api:24.4.1-prod",
                            "rocky9/vek-pop-php:24.4.1-prod",
                            "debian12/vek-pop-cbot:24.4.2-prod",
                            "debian12/vek-pop-ccagent:24.4.1-prod",
                            "rocky9/vek-pop-httpbroker:24.1.2-prod",
                            "rocky9/vek-pop-resultbroker:24.4-prod",
                            "debian12/vek-pop-webdriver:24.4.2-prod",
                            "debian12/vek-pop-fpm:24.4.2-prod",
                            "debian12/vek-pop-jmeter-2:24.4.2-prod",
                            "debian12/vek-pop-jmeter-4:24.4.2-prod",
                            "selenium-proxy:24.4.0",
                            "tls-agent:24.4.0",
                            "websocket-agent:24.4.0",
                            "asset-cleaner:0.0.1",
                            "vek/selenoid/video-recorder:4.0",
                            "checkpoint-exporter:0.0.22"})
    ASSERT_TRUE(sandbox.MakeLocal(kRegistry + "/" + image)) << image;
  docker({"network", "create", "vek-checkpoint"});
  std::filesystem::create_directories("/opt/vek/var/www/assets");

  auto started = run({"--lang", "en", "start"});
  ASSERT_EQ(started.Status, 0) << started.Output;
  // The header, the wait for the services with a line for each, then the success line.
  auto header = started.Output.find("==> Starting application components ...\n\n");
  auto waiting =
      started.Output.find("Waiting up to 180s for every service to run, stay up for 2s and be healthy ...\n");
  auto done = started.Output.find(" ✓ Services are started\n");
  ASSERT_NE(header, std::string::npos) << started.Output;
  EXPECT_LT(header, waiting) << started.Output;
  EXPECT_NE(waiting, std::string::npos) << started.Output;
  EXPECT_LT(waiting, done) << started.Output;
  EXPECT_NE(done, std::string::npos) << started.Output;
  EXPECT_NE(started.Output.find("    redis: running, 0 restarts\n"), std::string::npos) << started.Output;
  EXPECT_GT(members(), 5);
  EXPECT_FALSE(std::filesystem::exists("/opt/vek/.env"));  // removed after success
  EXPECT_TRUE(std::filesystem::exists("/opt/vek/seleniumProxy/browsers.json"));

  auto updated = run({"--lang", "en", "update", "--set", "cbot.replicas=2"});
  ASSERT_EQ(updated.Status, 0) << updated.Output;
  EXPECT_NE(updated.Output.find(" ✓ All images were downloaded properly\n"), std::string::npos) << updated.Output;
  EXPECT_NE(updated.Output.find("Installation completed successfully, happy monitoring..."), std::string::npos);
  auto stored = nlohmann::json::parse(testing::ReadFile(cache / "cache.json"));
  EXPECT_EQ(stored["Values"]["cbot"]["replicas"], 2);
  std::string cbots = docker({"ps", "-q", "--filter", kMember, "--filter", "label=example.vek-monitoring/name=cbot"});
  EXPECT_EQ(std::count(cbots.begin(), cbots.end(), '\n'), 2) << cbots;
  // Every image is there already: said so, with no bar of one step that never moves.
  EXPECT_EQ(updated.Output.find("\r"), std::string::npos);
  EXPECT_NE(updated.Output.find(" The images are all on the engine already; nothing to pull\n"), std::string::npos)
      << updated.Output;
  EXPECT_EQ(updated.Output.find(" Downloading images... "), std::string::npos) << updated.Output;

  auto onTerminal =
      RunProgram(Spawn{testing::kProgram, {"--lang", "en", "update"}, env({{"TERM", "xterm"}}), std::nullopt, true});
  ASSERT_EQ(onTerminal.Status, 0) << onTerminal.Output;
  // The wait is a table of the services (here settled at the first look), and the run ends
  // with its summary.
  EXPECT_NE(onTerminal.Output.find("      SERVICE"), std::string::npos) << onTerminal.Output;
  EXPECT_EQ(onTerminal.Output.find("    redis: running, 0 restarts"), std::string::npos) << onTerminal.Output;
  EXPECT_NE(onTerminal.Output.find("Summary of this run"), std::string::npos) << onTerminal.Output;
  EXPECT_NE(onTerminal.Output.find("No warnings or errors"), std::string::npos) << onTerminal.Output;

  // An update interrupted while compose runs may leave old and new containers side by side: it
  // stays on record, status says so and what to run, and each remedy it names clears it: the
  // update run again, start (the values on record), or rollback (the values in force before the
  // interrupted update, the history as it was).
  auto interrupt = [&] {
    testing::TempDir bin;
    testing::WriteFile(bin / "docker",
                       "#!/bin/sh\ncase \"$*\" in *' up '*|*' up') exec sleep 300 ;; *) exec /usr/bin/docker \"$@\" ;; "
                       "esac\n");
    ::chmod((bin / "docker").c_str(), 0755);
    testing::Child child(Spawn{testing::kProgram,
                               {"--lang", "en", "update", "--set", "cbot.replicas=1"},
                               env({{"PATH", bin.Path().string() + ":/usr/local/bin:/usr/bin:/bin"}})});
    ASSERT_TRUE(child.WaitForOutput("Applying changes", std::chrono::seconds(60))) << child.Output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 130) << child.Output();
    EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(cache / "cache.json"))["changing"], "update");
  };
  auto cached = [&] { return nlohmann::json::parse(testing::ReadFile(cache / "cache.json")); };
  const auto historyBefore = cached()["history"];
  interrupt();
  auto interrupted = run({"--lang", "en", "status"});
  EXPECT_EQ(interrupted.Status, 2) << interrupted.Output;
  EXPECT_NE(interrupted.Output.find("Next: the last update did not finish (it was interrupted), so old and new "
                                    "services may run side by side: run update again, or start to return to the "
                                    "values in force before it"),
            std::string::npos)
      << interrupted.Output;
  for (const char* remedy : {"start", "rollback"}) {
    if (std::string(remedy) != "start") interrupt();
    auto mended = run({"--lang", "en", remedy, "--settle", "1"});
    ASSERT_EQ(mended.Status, 0) << remedy << "\n" << mended.Output;
    EXPECT_FALSE(cached().contains("changing")) << remedy;
    EXPECT_EQ(cached()["Values"]["cbot"]["replicas"], 2) << remedy;
    EXPECT_EQ(cached()["history"], historyBefore) << remedy;
    EXPECT_EQ(run({"--lang", "en", "status"}).Status, 0) << remedy;
  }
  interrupt();
  // The next update plans against the host as the interruption left it: both cbots still run.
  auto replanned = run({"--lang", "en", "update", "--set", "cbot.replicas=1", "--dry-run"});
  EXPECT_EQ(replanned.Status, 0) << replanned.Output;
  EXPECT_NE(replanned.Output.find("remove" + std::string(13, ' ') + "cbot-2: beyond the replicas the values ask for"),
            std::string::npos)
      << replanned.Output;
  auto finished = run({"--lang", "en", "update", "--set", "cbot.replicas=1"});
  ASSERT_EQ(finished.Status, 0) << finished.Output;
  EXPECT_FALSE(cached().contains("changing"));

  auto stopped = run({"--lang", "en", "stop"});
  ASSERT_EQ(stopped.Status, 0) << stopped.Output;
  EXPECT_EQ(members(true), 0);
  EXPECT_NE(docker({"network", "ls", "-q", "--filter", "name=^vek-checkpoint$"}), "");
  EXPECT_NE(docker({"volume", "ls", "-q", "--filter", kMember}), "");  // named volumes stay

  // A service that keeps failing: start names it with its last line, fails, and the summary
  // says what to run next.
  ASSERT_TRUE(sandbox.MakeLocalExiting(kRegistry + "/redis:6", "redis-cannot-start"));
  auto crashing = run({"--lang", "en", "start", "--wait-timeout", "60s"});
  EXPECT_EQ(crashing.Status, 1) << crashing.Output;
  EXPECT_NE(crashing.Output.find(" ! redis: "), std::string::npos) << crashing.Output;
  EXPECT_NE(crashing.Output.find("    redis-cannot-start\n"), std::string::npos) << crashing.Output;
  EXPECT_EQ(crashing.Output.find("Services are started"), std::string::npos) << crashing.Output;
  auto summary = crashing.Output.find("==> Summary of this run");
  ASSERT_NE(summary, std::string::npos) << crashing.Output;
  EXPECT_NE(crashing.Output.find(" ! redis: ", summary), std::string::npos) << crashing.Output;
  EXPECT_NE(crashing.Output.find("services running", summary), std::string::npos) << crashing.Output;
  EXPECT_NE(crashing.Output.find("Next: once the cause above is mended, run start again", summary), std::string::npos)
      << crashing.Output;
  ASSERT_TRUE(sandbox.MakeLocal(kRegistry + "/redis:6"));
  ASSERT_EQ(run({"--lang", "en", "stop"}).Status, 0);

  // Without the network compose fails; the rendered files stay for the operator to inspect.
  docker({"network", "rm", "vek-checkpoint"});
  auto failed = run({"--lang", "en", "start"});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_NE(failed.Output.find(" ! Error message: exit status 1, Output: "), std::string::npos) << failed.Output;
  EXPECT_TRUE(std::filesystem::exists("/opt/vek/.env"));
  struct stat st {};
  ::stat("/opt/vek/.env", &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rendered file that cannot be written stops the run before compose, naming the file.
  std::filesystem::remove("/opt/vek/docker-compose.yaml");
  std::filesystem::create_directories("/opt/vek/docker-compose.yaml/in-the-way");
  auto unwritten = run({"--lang", "en", "start"});
  EXPECT_EQ(unwritten.Status, 1);
  EXPECT_NE(unwritten.Output.find(" ! rename /opt/vek/docker-compose.yaml: Is a directory\n"), std::string::npos)
      << unwritten.Output;
  std::filesystem::remove_all("/opt/vek/docker-compose.yaml");

  std::stringstream volumes(docker({"volume", "ls", "-q", "--filter", kMember}));
  for (std::string name; std::getline(volumes, name);) docker({"volume", "rm", "-f", name});
}

// A signal while compose runs reaches compose and what it started, the run ends with 128+N and
// no lock, and the log names the command that was interrupted.
TEST_F(CommandsTest, ASignalDuringComposeStopsItsWholeGroup) {
  testing::TempDir bin;
  auto marks = bin.Path();
  // compose's stand-in: `up` waits on a grandchild and notes the signal; the check passes through.
  testing::WriteFile(bin / "docker",
                     "#!/bin/sh\n"
                     "case \"$*\" in *' up '*|*' up') ;; *) exec /usr/bin/docker \"$@\" ;; esac\n"
                     "trap 'echo term >> " +
                         (marks / "signals").string() +
                         "; exit 143' TERM\n"
                         "sleep 300 & echo $! > " +
                         (marks / "sleep.pid").string() +
                         "\n"
                         "wait\n");
  ::chmod((bin / "docker").c_str(), 0755);
  testing::Child child(Spawn{testing::kProgram,
                             {"--lang", "en", "start"},
                             env({{"PATH", bin.Path().string() + ":/usr/local/bin:/usr/bin:/bin"}})});
  ASSERT_TRUE(child.WaitForOutput("Starting application components", std::chrono::seconds(60))) << child.Output();
  for (int i = 0; i < 200 && !std::filesystem::exists(marks / "sleep.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(marks / "sleep.pid")) << child.Output();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 143) << child.Output();
  EXPECT_EQ(testing::ReadFile(marks / "signals"), "term\n");
  long sleeper = std::stol(testing::ReadFile(marks / "sleep.pid"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string state = testing::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
  EXPECT_FALSE(std::filesystem::exists(tmp / "vek_installer.lock"));
  EXPECT_NE(testing::ReadFile(LogFolder() / "vek-installer.log").find("The run was interrupted during: docker compose"),
            std::string::npos);
}

// A run killed outright while compose runs leaves compose going in its own process group; the
// next run that takes over the lock ends it before it does anything, and says so in the log.
TEST_F(CommandsTest, ACommandLeftRunningByAKilledRunIsEndedByTheNext) {
  testing::TempDir bin;
  auto marks = bin.Path();
  testing::WriteFile(bin / "docker",
                     "#!/bin/sh\n"
                     "case \"$*\" in *' up '*|*' up') ;; *) exec /usr/bin/docker \"$@\" ;; esac\n"
                     "sleep 300 & echo $! > " +
                         (marks / "sleep.pid").string() + "\nwait\n");
  ::chmod((bin / "docker").c_str(), 0755);
  testing::Child child(Spawn{testing::kProgram,
                             {"--lang", "en", "start"},
                             env({{"PATH", bin.Path().string() + ":/usr/local/bin:/usr/bin:/bin"}})});
  ASSERT_TRUE(child.WaitForOutput("Starting application components", std::chrono::seconds(60))) << child.Output();
  for (int i = 0; i < 200 && !std::filesystem::exists(marks / "sleep.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(marks / "sleep.pid")) << child.Output();
  child.Signal(SIGKILL);
  EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
  const std::string sleeper =
      "/proc/" + testing::ReadFile(marks / "sleep.pid").substr(0, testing::ReadFile(marks / "sleep.pid").find('\n')) +
      "/stat";
  auto running = [&] {
    std::string state = testing::ReadFile(sleeper);
    return !state.empty() && state.find(") Z") == std::string::npos;
  };
  EXPECT_TRUE(running());  // SIGKILL reaches the installer alone
  EXPECT_TRUE(std::filesystem::exists(tmp / "vek_installer.lock"));

  auto next = run({"--lang", "en", "stop"});
  EXPECT_EQ(next.Status, 0) << next.Output;
  for (int i = 0; i < 40 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(running());
  EXPECT_NE(
      testing::ReadFile(LogFolder() / "vek-installer.log").find("The command that run left running (process group"),
      std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
