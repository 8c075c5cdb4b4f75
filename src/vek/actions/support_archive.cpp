/*
 * Collects what is needed to diagnose an installation and packs it into a compressed tar archive.
 * GatherSupportFiles returns names and contents in memory, and a source that fails mostly becomes
 * a text saying so instead of ending the run. That list is not yet masked by value: this happens
 * in WriteSupportArchive, with the secrets its caller passes, normally those of SecretsToRemove.
 * The masked copies go to a staging folder beside the archive, tar packs them, and the result is
 * written through the descriptor opened at the start.
 */
#include "vek/actions/support_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "vek/actions/host_check.hpp"
#include "vek/actions/status.hpp"
#include "vek/base/fd.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/process.hpp"
#include "vek/base/text.hpp"
#include "vek/deploy/secrets.hpp"

namespace vek::actions {
namespace {

constexpr int kLogLines = 200;  // of each container

// Any read failure gives the fallback text, not just a file that does not exist.
std::string readOr(const std::string& path, const std::string& otherwise) {
  auto text = base::ReadFile(path);
  return text ? *text : otherwise;
}

// Gives text in every case: indented JSON when the body parses, the body as received when it does
// not, or the reason when the request fails. Each call has its own deadline of 30 seconds, so
// several slow answers add up.
std::string engineAnswer(const runtime::EngineAPI& engine, const std::string& path, bool versioned = true) {
  auto r = engine.Do("GET", path, {}, std::nullopt, {}, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                     versioned);
  if (!r) return "the engine could not be asked: " + r.error().Text() + "\n";
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  return j.is_discarded() ? r->Body : j.dump(2) + "\n";
}

// A name that stays one path component inside the archive.
std::string fileName(std::string name) {
  // Slashes become underscores, so "/web.1" gives "_web.1" and cannot open a subfolder. An empty
  // name or one with a leading dot gets a prefix: ".." becomes "_..". The cast matters because
  // isalnum is undefined for negative char values.
  for (char& c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  return name.empty() || name[0] == '.' ? "_" + name : name;
}

}  // namespace

std::vector<std::string> SecretsToRemove(Installer& installer) { return installer.KnownSecrets(); }

std::string RemoveSecrets(std::string text, const std::vector<std::string>& secrets) {
  return base::MaskEach(std::move(text), secrets);
}

// The contents may still hold secret values, so pass them through WriteSupportArchive or
// RemoveSecrets before they leave the process.
std::vector<ArchiveFile> GatherSupportFiles(Installer& installer) {
  std::vector<ArchiveFile> files;
  auto status = CollectStatus(installer);
  files.push_back(
      {"status.json", status ? StatusJSON(*status) + "\n" : "status unknown: " + status.error().Text() + "\n"});
  files.push_back({"check.json", ChecksJSON(RunHostChecks(installer, {"", false, false})) + "\n"});

  const auto& host = installer.Host;
  files.push_back(
      {"host.txt", fmt::format("hostname: {}\nkernel: {} {}\nos: {} {} ({})\ncores: {}\n\n{}", host.Hostname,
                               host.Kernel, host.KernelFullVersion, host.OsName, host.OsVersion, host.OsID,
                               host.NumberOfCores, readOr("/proc/meminfo", ""))});
  files.push_back({"os-release", readOr(base::kOsReleasePath, "")});

  // Without a client the engine and container files are simply absent; the host, log and cache
  // parts do not depend on it.
  if (installer.Client) {
    auto engine = installer.Client->GetClient();
    files.push_back({"engine/info.json", engineAnswer(*engine, "/info")});
    files.push_back({"engine/version.json", engineAnswer(*engine, "/version", false)});
    files.push_back({"engine/networks.json", engineAnswer(*engine, "/networks")});
    auto containers = installer.Client->DescribeInStates(std::nullopt, {});
    if (containers) {
      for (const auto& c : *containers) {
        std::string name = fileName(c.Name);
        files.push_back({"containers/" + name + ".json", engineAnswer(*engine, "/containers/" + c.Id + "/json")});
        // A container whose log cannot be read still gets its .log file, holding the reason.
        auto logs = installer.Client->Logs(std::nullopt, c.Id, kLogLines);
        files.push_back({"containers/" + name + ".log", logs ? *logs : "no log: " + logs.error().Text() + "\n"});
      }
    } else {
      files.push_back({"containers/unknown.txt", containers.error().Text() + "\n"});
    }
  }

  files.push_back(
      {"vek-installer.log", readOr(base::kLogFile, "no log file at " + std::string(base::kLogFile) + "\n")});
  // The cache masked by key first (a secret the values do not name as one stays out by value
  // below); one that does not read goes in as it stands, masked by value only.
  if (installer.Cache && installer.Configuration && installer.Configuration->General) {
    if (installer.Cache->Unreadable())
      files.push_back({"cache.json", readOr(installer.Configuration->General->CacheFolder + "/" + state::kCacheFileName,
                                            installer.Cache->Unreadable()->Text() + "\n")});
    else
      files.push_back({"cache.json", installer.Cache->Get().LogText() + "\n"});
  }
  if (installer.Configuration && installer.Configuration->General) {
    const std::string& app = installer.Configuration->General->AppPath;
    // Rendered files that cannot be read are left out without a note, unlike the installer's log
    // above.
    if (auto text = base::ReadFile(app + "/.env"))
      files.push_back({"rendered/.env", deploy::MaskSecretEnvLines(*text)});
    if (auto text = base::ReadFile(app + "/docker-compose.yaml"))
      files.push_back({"rendered/docker-compose.yaml", *text});
  }
  return files;
}

std::expected<std::vector<std::string>, base::Error> WriteSupportArchive(const std::string& path,
                                                                         const std::vector<ArchiveFile>& files,
                                                                         const std::vector<std::string>& secrets) {
  // The file is made here, new and 0600 (never through a link), and the archive is written
  // through this descriptor: nothing reopens the path.
  base::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returns directly and not through fail, which would unlink the path: with O_EXCL the open also
  // fails when a file already exists there, and that file must stay.
  if (!out.Valid()) return std::unexpected(base::Error(fmt::format("create {}: {}", path, std::strerror(errno))));
  // For failures after the archive file was created: closes and removes it, so no partial archive
  // is left. Callers build the Error first, so its errno text is from the failed call and not from
  // this clean-up.
  auto fail = [&](base::Error e) -> std::expected<std::vector<std::string>, base::Error> {
    out.Reset();
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };

  // mkdtemp replaces the X's in place, so the string then holds the real folder name, and it
  // creates the folder with mode 0700. For a bare file name the parent is empty and the folder is
  // made in the current directory.
  std::string pattern = (std::filesystem::path(path).parent_path() / ".vek-doctor-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(base::Error(fmt::format("make a folder next to {}: {}", path, std::strerror(errno))));
  const std::filesystem::path staging = pattern;
  struct Cleanup {
    std::filesystem::path dir;
    // Runs on every way out from here on, failures included, so the staged copies do not outlive
    // the call. The error_code overload keeps a failed removal from throwing out of a destructor.
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{staging};

  std::vector<std::string> names;
  for (const auto& file : files) {
    // Names must be relative: joining an absolute path would discard the staging part on its left.
    auto target = staging / "vek-doctor" / file.Name;
    std::filesystem::create_directories(target.parent_path());
    // Masked before the first write, so the staging folder receives only the masked text.
    std::string clean = RemoveSecrets(file.Content, secrets);
    if (auto written = base::WriteFile(target.string(), clean, 0600, base::Durability::Transient); !written)
      return fail(written.error());
    names.push_back(file.Name);
  }
  // With "-" as the file, tar sends the archive to its standard output, which is held whole in
  // memory until written below. Because of -C the entries begin with "vek-doctor/" and not with
  // the staging path.
  auto tar = base::RunProcess({"tar", "-czf", "-", "-C", staging.string(), "vek-doctor"},
                              {"", std::chrono::seconds(120), false});
  if (!tar.Ok()) return fail(base::Error(fmt::format("tar: {}", tar.Failure)));
  for (std::size_t written = 0; written < tar.Output.size();) {
    ssize_t n = ::write(out.Get(), tar.Output.data() + written, tar.Output.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(base::Error(fmt::format("write {}: {}", path, std::strerror(errno))));
    written += static_cast<std::size_t>(n);
  }
  // The order counts: mode and sync need the open descriptor, and the close comes last with its
  // result checked, since a write error may first show there.
  if (::fchmod(out.Get(), 0600) != 0 || ::fsync(out.Get()) != 0 || out.Reset() != 0)
    return fail(base::Error(fmt::format("write {}: {}", path, std::strerror(errno))));
  // The entries in the order given, without the "vek-doctor/" prefix they carry in the archive.
  return names;
}

}  // namespace vek::actions
