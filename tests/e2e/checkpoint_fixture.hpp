#pragma once
// The fixture of the cases that run the installer against the sandbox's real engine and
// compose and a stand-in for the hosted service on loopback (HTTPS with a throw-away CA, its
// host names mapped to 127.0.0.1 in a private /etc/hosts). /etc/docker and the systemd folder
// are private to the tests' mount namespace; `systemctl` is a recording stand-in. Its helpers
// name what a case checks: the environment of a registry or a proxy, the last end report, an
// unspent token, the container of a service.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/https_peer.hpp"
#include "support/process.hpp"
#include "support/standin_routes.hpp"
#include "support/temp_dir.hpp"

namespace vek::e2e {

inline const std::string kMember = "label=example.vek-monitoring/part-of=vek-checkpoint";
inline const std::vector<std::string> kServiceHosts = {"api.vek-monitoring.example", "registry.vek-monitoring.example",
                                                       "scheduler.vek-monitoring.example"};
inline const std::string kOneTimeToken = "one-time-token-4f1e";
inline const std::string kStationToken = "station-token-9a7c";
inline const std::string kSecret = "station-secret-51d2";
inline const std::string kServiceRegistry = "registry.vek-monitoring.example";
inline const std::string kRegistryPassword = "registry-password-77e3";
inline const std::string kProxyPassword = "proxy_pw-42";
// What a failed run after the enrolment tells the operator to do.
inline constexpr const char* kHowToContinue = "run the same install command again (the token is not needed again)";

// `docker ARGS`, its output (standard error with it).
std::string docker(std::vector<std::string> args);

// Stands `source` over `target` for the life of the object (inside the tests' namespace).
struct BindMount {
  std::filesystem::path target;
  bool ok = false;
  BindMount(const std::filesystem::path& source, std::filesystem::path where);
  ~BindMount();
};

struct CheckpointTest : ::testing::Test {
  std::filesystem::path tmp;
  std::filesystem::path cache;
  testing::TempDir dir;
  std::unique_ptr<testing::TestCA> ca;
  std::unique_ptr<testing::HttpsPeer> service;
  testing::StandinRoutes routes;
  std::unique_ptr<BindMount> hosts, etcDocker, systemd;

  CheckpointTest();
  void SetUp() override;
  void TearDown() override { removeCheckpoint(); }

  // Leaves the host without the checkpoint's containers, network and volumes, for a case that
  // installs more than once.
  static void removeCheckpoint();
  // Removes the network `name`, waiting for the engine to let go of the endpoints of containers
  // removed just before.
  static void removeNetwork(const std::string& name);

  // The operator's environment: the stand-in service's CA, `systemctl` the recording stand-in,
  // the registry's password; plus `extra`.
  std::map<std::string, std::string> runEnv(std::map<std::string, std::string> extra = {});
  // The operator's environment for the sandbox's registry (TLS, a password) instead of the
  // service's, with `password` for its login (the right one when empty); plus `extra`.
  std::map<std::string, std::string> registryEnv(const std::string& password = "",
                                                 std::map<std::string, std::string> extra = {});
  // The operator's environment with the VEK_PROXY_* variables of the tests' proxy on `port`.
  std::map<std::string, std::string> proxyEnv(int port);

  // While it lives, the service's registry name leads to a real registry (started at the first
  // use, on 127.0.0.2:443 with the service's certificate and the station's login) that holds
  // every image the engine has under that name, as the registry of a host that makes bundles
  // would; after it, the name leads to the stand-in again.
  struct ConnectedHost {
    CheckpointTest& test;
    std::string hostsBefore;
    ~ConnectedHost();
  };
  std::unique_ptr<ConnectedHost> connectedHost();
  std::unique_ptr<testing::Child> serviceRegistry;
  // `bundle create` with `args` on a connected host.
  testing::Ran createBundle(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                            const std::string& input = "");
  // The program with `args`, in English unless they choose another language.
  testing::Ran run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   const std::string& input = "");
  testing::Ran install(std::vector<std::string> extraArgs, const std::string& input = "");

  // "METHOD target" of every request the stand-in service received.
  std::vector<std::string> targets();
  // The requests the stand-in service received whose target starts with `prefix`.
  std::vector<testing::Received> requestsTo(const std::string& prefix);
  // The body of the last end report the service received (null when there was none).
  nlohmann::json lastReport();
  // The run's last request was an end report, with the station's token, that said the
  // installation failed and left the station not activated.
  void expectReportedFailure(const std::string& context = "");
  // The one-time token was never offered for an enrolment.
  void expectTokenNotSpent();

  static std::string log();
  // The ID of the first running container of the checkpoint's service `name` ("" if none).
  static std::string containerOf(const std::string& name);
  // How many running containers the checkpoint's service `name` has.
  static int countOf(const std::string& name);
  // Everything of the checkpoint's containers' environments, one text.
  static std::string containerEnvironments();

  // A command's JSON output, checked against its documented schema (docs/) by a JSON Schema
  // validator.
  nlohmann::json validated(const std::string& output, const std::string& schema);
};

}  // namespace vek::e2e
