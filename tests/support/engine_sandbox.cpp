/*
 * Gives the tests of one process a shared engine and a private TLS registry, and makes the small
 * images they need. The first use builds everything in order: a temporary folder, a check that the
 * engine answers, a root filesystem tar, a certificate authority, then the registry as a child
 * process and a login to it. A step that fails leaves its reason in why_ and skips the rest. The
 * image makers all import that same tar and differ only in the entry point, labels, environment or
 * health check they add.
 */
#include "support/engine_sandbox.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "support/build_paths.hpp"
#include "vek/base/process.hpp"

namespace vek::testing {
namespace {

const char* sandboxRoot() {
  const char* s = std::getenv("VEK_SANDBOX");
  return s && *s ? s : "/var/lib/vek-sandbox";
}

}  // namespace

// Built on the first call and destroyed at process exit, so the tests of a process share one
// registry, one login and one log.
EngineSandbox& EngineSandbox::Get() {
  static EngineSandbox sandbox;
  return sandbox;
}

EngineSandbox::EngineSandbox() { setUp(); }

// After a setUp that stopped early, registryPid_ may be unset and certsDir_ empty; the checks skip
// what was never made.
EngineSandbox::~EngineSandbox() {
  if (registryPid_ > 0) {
    ::kill(registryPid_, SIGTERM);
    ::waitpid(registryPid_, nullptr, 0);
  }
  if (!certsDir_.empty()) std::filesystem::remove_all(certsDir_);
}

// The client's configuration lives in the temporary folder, so the login made in setUp serves
// every later push and pull without touching the user's own.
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
  // The test image and the registry are the demo's too (scripts/sandbox-registry).
  const std::string script = std::string(testing::kSourceDir) + "/scripts/sandbox-registry";
  auto tar = (dir_->Path() / "rootfs.tar").string();
  if (!base::RunProcess({script, "rootfs", tar}).Ok() ||
      !Docker({"import", "--change", "ENTRYPOINT [\"/entry\"]", tar, kBaseImage}, &out)) {
    why_ = "cannot make the test image: " + out;
    return;
  }

  // The registry: TLS with a throw-away CA that only the sandbox engine trusts, htpasswd login.
  ca_ = std::make_unique<TestCA>(dir_->Path());
  if (!ca_->Ok) {
    why_ = "cannot make the registry's certificate";
    return;
  }
  int port = FreePort();
  registry_ = "localhost:" + std::to_string(port);
  // The engine looks up a registry's CA in certs.d by host and port, so this folder must be named
  // exactly like registry_.
  certsDir_ = std::filesystem::path(sandboxRoot()) / "etc-docker" / "certs.d" / registry_;
  auto log = (dir_->Path() / "registry.log").string();
  std::vector<std::string> serve = {script,
                                    "serve",
                                    (dir_->Path() / "registry").string(),
                                    std::to_string(port),
                                    user_,
                                    password_,
                                    ca_->CertFile.string(),
                                    ca_->KeyFile.string(),
                                    ca_->CAFile.string()};
  registryPid_ = ::fork();
  if (registryPid_ == 0) {
    // A signal mask survives fork and exec; with SIGTERM blocked, the destructor's waitpid could
    // wait forever.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // execv wants a null-terminated array; its pointers lead into `serve`, which outlives the
    // call. Should it fail, _exit leaves without running the parent's static destructors in the
    // child.
    std::vector<char*> argv;
    for (auto& a : serve) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(script.c_str(), argv.data());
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
  // Imported by an earlier test (of this process or another) and unchanged since.
  std::string label;
  // The template's output ends in a newline, hence the one added here. An image merely retagged to
  // this reference carries another label and is imported again.
  if (Docker({"image", "inspect", "--format", "{{index .Config.Labels \"vek.test.reference\"}}", reference}, &label) &&
      label == reference + "\n")
    return true;
  auto tar = (dir_->Path() / "rootfs.tar").string();
  return Docker({"import", "--change", "ENTRYPOINT [\"/entry\"]", "--change", "LABEL vek.test.reference=" + reference,
                 tar, reference});
}

bool EngineSandbox::MakeLocal(const std::vector<std::string>& references) {
  // One line per image the engine has: the reference it was made under, by MakeLocal.
  std::vector<std::string> inspect = {"image", "inspect", "--format",
                                      "{{index .Config.Labels \"vek.test.reference\"}}"};
  inspect.insert(inspect.end(), references.begin(), references.end());
  std::string out;
  // The result is ignored on purpose: inspect fails when one image is missing, yet still prints
  // the labels of those it found.
  Docker(inspect, &out);
  std::set<std::string> made;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) made.insert(line);
  for (const auto& reference : references)
    if (!made.contains(reference) && !MakeLocal(reference)) return false;
  return true;
}

bool EngineSandbox::MakeLocalExiting(const std::string& reference, const std::string& output) {
  auto tar = (dir_->Path() / "rootfs.tar").string();
  // `output` goes through the environment: no quoting inside the entry point.
  return Docker({"import", "--change", "ENV VEK_TEST_OUTPUT=\"" + output + "\"", "--change",
                 "ENTRYPOINT [\"/bin/sh\", \"-c\", \"echo \\\"$VEK_TEST_OUTPUT\\\" >&2; exit 3\"]", tar, reference});
}

// The delay may be fractional: 0.5 becomes "sleep 0.5". The output comes first, then the wait,
// then exit status 4.
bool EngineSandbox::MakeLocalExitingAfter(const std::string& reference, double seconds, const std::string& output) {
  auto tar = (dir_->Path() / "rootfs.tar").string();
  return Docker({"import", "--change", "ENV VEK_TEST_OUTPUT=\"" + output + "\"", "--change",
                 "ENTRYPOINT [\"/bin/sh\", \"-c\", \"echo \\\"$VEK_TEST_OUTPUT\\\" >&2; sleep " +
                     fmt::format("{}", seconds) + "; exit 4\"]",
                 tar, reference});
}

// With seconds = 3 the container sleeps 3, creates /ready and becomes /entry, under a start period
// of 13s. A negative value leaves out both the file and the period, so the check keeps failing and
// the container turns unhealthy.
bool EngineSandbox::MakeLocalHealthyAfter(const std::string& reference, int seconds) {
  auto tar = (dir_->Path() / "rootfs.tar").string();
  // The shell's own `test` and redirection: the image has no other programs.
  std::string ready = seconds < 0 ? "" : "sleep " + std::to_string(seconds) + "; : > /ready; ";
  // Until then the check is "starting" (its start period), after that "unhealthy".
  std::string period = seconds < 0 ? "" : " --start-period=" + std::to_string(seconds + 10) + "s";
  return Docker({"import", "--change",
                 "HEALTHCHECK --interval=1s --timeout=2s --retries=2" + period + " CMD test -e /ready", "--change",
                 "ENTRYPOINT [\"/bin/sh\", \"-c\", \"" + ready + "exec /entry\"]", tar, reference});
}

bool EngineSandbox::TrustRegistryAt(const std::string& address) {
  auto dir = std::filesystem::path(sandboxRoot()) / "etc-docker" / "certs.d" / address;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // If the folder could not be made, this copy fails too and sets `ec` again, so one test at the
  // end covers both steps.
  std::filesystem::copy_file(ca_->CAFile, dir / "ca.crt", std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

// The import does not check the entry point, so the image is made and only starting a container
// from it fails.
bool EngineSandbox::MakeLocalBroken(const std::string& reference) {
  auto tar = (dir_->Path() / "rootfs.tar").string();
  return Docker({"import", "--change", "ENTRYPOINT [\"/no-such-program\"]", tar, reference});
}

bool EngineSandbox::Publish(const std::string& reference) {
  std::string out;
  bool ok = MakeLocal(reference) && Docker({"push", reference}, &out);
  // Removed whether or not the push succeeded, so that a later use of the reference has to pull it
  // from the registry.
  Docker({"rmi", reference});
  return ok;
}

// Resume before the sandbox is destroyed: a stopped process keeps SIGTERM pending, and the
// destructor would wait on it.
void EngineSandbox::PauseRegistry(bool paused) const {
  if (registryPid_ > 0) ::kill(registryPid_, paused ? SIGSTOP : SIGCONT);
}

std::string EngineSandbox::RegistryLog() const { return ReadFile(dir_->Path() / "registry.log"); }

// Takes a repository and tag without the host: "vek/app:1" is sought as "/v2/vek/app/manifests/1".
// The character after a match must be a space or a quote, or tag 1 would also count requests for
// tag 10.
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
