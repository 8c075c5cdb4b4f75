#include "support/engine_sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "vek/base/process.hpp"

namespace vek::testing {
namespace {

const char* sandboxRoot() {
  const char* s = std::getenv("VEK_SANDBOX");
  return s && *s ? s : "/var/lib/vek-sandbox";
}

}  // namespace

EngineSandbox& EngineSandbox::Get() {
  static EngineSandbox sandbox;
  return sandbox;
}

EngineSandbox::EngineSandbox() { setUp(); }

EngineSandbox::~EngineSandbox() {
  if (registryPid_ > 0) {
    ::kill(registryPid_, SIGTERM);
    ::waitpid(registryPid_, nullptr, 0);
  }
  if (!certsDir_.empty()) std::filesystem::remove_all(certsDir_);
}

bool EngineSandbox::Docker(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{"docker", "--config", (dir_->Path() / "client").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(argv, {"", std::chrono::seconds(120), true});
  if (output) *output = r.Output;
  return r.Ok();
}

void EngineSandbox::setUp() {
  dir_ = std::make_unique<TempDir>();
  ::chmod(dir_->Path().c_str(), 0755);
  std::string out;
  if (!Docker({"version"}, &out)) {
    why_ = "no engine answers (run scripts/sandbox-engine): " + out;
    return;
  }
  // The test image: a static busybox that sleeps until it is told to stop.
  auto root = dir_->Path() / "rootfs";
  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file("/bin/busybox", root / "bin" / "busybox");
  for (const char* tool : {"sh", "sleep"}) std::filesystem::create_symlink("busybox", root / "bin" / tool);
  WriteFile(root / "entry", "#!/bin/sh\ntrap 'exit 0' TERM INT\nwhile true; do sleep 1; done\n");
  ::chmod((root / "entry").c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  auto tar = (dir_->Path() / "rootfs.tar").string();
  if (!base::RunProcess({"tar", "-C", root.string(), "-cf", tar, "."}).Ok() ||
      !Docker({"import", "--change", "ENTRYPOINT [\"/entry\"]", tar, kBaseImage}, &out)) {
    why_ = "cannot make the test image: " + out;
    return;
  }

  // The registry: TLS with a throw-away CA that only the sandbox engine trusts, htpasswd login.
  ca_ = std::make_unique<TestCA>(dir_->Path());
  int port = FreePort();
  registry_ = "localhost:" + std::to_string(port);
  auto htpasswd = base::RunProcess({"htpasswd", "-Bbn", user_, password_});
  if (!ca_->Ok || !htpasswd.Ok()) {
    why_ = "cannot make the registry's certificate or password file";
    return;
  }
  WriteFile(dir_->Path() / "htpasswd", htpasswd.Output);
  auto config = dir_->Path() / "registry.yml";
  WriteFile(config,
            "version: 0.1\nlog:\n  level: info\n  accesslog:\n    disabled: false\nstorage:\n  filesystem:\n"
            "    rootdirectory: " +
                (dir_->Path() / "data").string() + "\nhttp:\n  addr: 127.0.0.1:" + std::to_string(port) +
                "\n  tls:\n    certificate: " + ca_->CertFile.string() + "\n    key: " + ca_->KeyFile.string() +
                "\nauth:\n  htpasswd:\n    realm: vek-registry\n    path: " + (dir_->Path() / "htpasswd").string() +
                "\n");
  certsDir_ = std::filesystem::path(sandboxRoot()) / "etc-docker" / "certs.d" / registry_;
  std::filesystem::create_directories(certsDir_);
  std::filesystem::copy_file(ca_->CAFile, certsDir_ / "ca.crt", std::filesystem::copy_options::overwrite_existing);
  auto log = (dir_->Path() / "registry.log").string();
  registryPid_ = ::fork();
  if (registryPid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execlp("docker-registry", "docker-registry", "serve", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!WaitForPort(port, 10000)) {
    why_ = "the registry did not start: " + ReadFile(log);
    return;
  }
  if (!Docker({"login", "-u", user_, "-p", password_, registry_}, &out)) {
    why_ = "cannot log in to the test registry: " + out;
    return;
  }
}

bool EngineSandbox::MakeLocal(const std::string& reference) {
  auto tar = (dir_->Path() / "rootfs.tar").string();
  return Docker({"import", "--change", "ENTRYPOINT [\"/entry\"]", "--change", "LABEL vek.test.reference=" + reference,
                 tar, reference});
}

bool EngineSandbox::MakeLocalExiting(const std::string& reference) {
  auto tar = (dir_->Path() / "rootfs.tar").string();
  return Docker({"import", "--change", "ENTRYPOINT [\"/bin/sh\", \"-c\", \"exit 3\"]", tar, reference});
}

bool EngineSandbox::MakeLocalBroken(const std::string& reference) {
  auto tar = (dir_->Path() / "rootfs.tar").string();
  return Docker({"import", "--change", "ENTRYPOINT [\"/no-such-program\"]", tar, reference});
}

bool EngineSandbox::Publish(const std::string& reference) {
  std::string out;
  bool ok = MakeLocal(reference) && Docker({"push", reference}, &out);
  Docker({"rmi", reference});
  return ok;
}

int EngineSandbox::ManifestRequests(const std::string& repositoryAndTag) {
  auto colon = repositoryAndTag.rfind(':');
  std::string needle = "/v2/" + repositoryAndTag.substr(0, colon) + "/manifests/" + repositoryAndTag.substr(colon + 1);
  std::string log = ReadFile(dir_->Path() / "registry.log");
  int count = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    if (log.compare(at + needle.size(), 1, " ") == 0 || log.compare(at + needle.size(), 1, "\"") == 0) ++count;
  return count;
}

}  // namespace vek::testing
