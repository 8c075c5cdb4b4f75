/*
 * Collects what support needs to know about a checkpoint and its host as named texts in memory,
 * then packs them into a gzip'd tar with the secrets replaced. GatherSupportFiles gives raw
 * contents, SecretsToRemove gives the values to hide, and WriteSupportBundle takes both and runs
 * RemoveSecrets over each content before it reaches the disk. A source that cannot be read mostly
 * leaves its error text in place of the content, so one dead source does not cost the rest. A
 * failure while writing ends the bundle and deletes the archive begun.
 */
#include "vek/actions/support_bundle.hpp"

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
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/process.hpp"
#include "vek/base/text.hpp"

namespace vek::actions {
namespace {

constexpr int kLogLines = 200;  // of each container

// Matches any part of the key in any case: "registryPassword" becomes "registrypassword" and
// contains "password". A harmless key such as "tokenizer" matches too, which costs only a hidden
// value.
bool namesASecret(const std::string& key) {
  std::string lower = base::ToLower(key);
  return lower.find("password") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

// Walks the whole tree and appends to `out`; duplicates are left for SecretsToRemove to drop.
void secretValues(const deploy::Values& v, std::vector<std::string>& out) {
  if (v.is_array())
    for (const auto& item : v) secretValues(item, out);
  if (!v.is_object()) return;
  for (const auto& [key, value] : v.items()) {
    // An object under a matching key is not taken whole: the walk goes on into it and judges each
    // inner key by its own name.
    if (namesASecret(key) && value.is_string())
      out.push_back(value.get<std::string>());
    else
      secretValues(value, out);
  }
}

// The fallback becomes the content of the bundle's file, so an unreadable path never stops the
// gathering.
std::string readOr(const std::string& path, const std::string& otherwise) {
  auto text = base::ReadFile(path);
  return text ? *text : otherwise;
}

// Each request gets its own limit of 30 seconds, and a failure comes back as text to be stored
// like an answer.
std::string engineAnswer(const runtime::EngineAPI& engine, const std::string& path, bool versioned = true) {
  auto r = engine.Do("GET", path, {}, std::nullopt, {}, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                     versioned);
  if (!r) return "the engine could not be asked: " + r.error().Text() + "\n";
  // Parsing without exceptions gives a discarded value for a body that is not JSON; that body is
  // then kept as it came.
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  return j.is_discarded() ? r->Body : j.dump(2) + "\n";
}

// A name that stays one path component inside the bundle.
std::string fileName(std::string name) {
  // A slash becomes "_", so "/web.1" gives "_web.1" and cannot open a folder of its own. The cast
  // is needed because isalnum is undefined for negative char values.
  for (char& c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  // The prefix keeps "." and ".." from acting as path steps (".." gives "_..") and an empty name
  // from leaving only the extension.
  return name.empty() || name[0] == '.' ? "_" + name : name;
}

}  // namespace

// Adds to the installer's own list the secrets of the environment, of the values in use and of
// those in the cache. Earlier values count as well, because the cache's record goes into the
// bundle.
std::vector<std::string> SecretsToRemove(Installer& installer) {
  std::vector<std::string> out = installer.KnownSecrets();
  for (const char* variable : {"VEK_REGISTRY_PASSWORD", "VEK_PROXY_PASSWORD", "VEK_TOKEN"})
    out.push_back(installer.ProcessEnv.Get(variable));
  if (installer.Application) secretValues(installer.Application->Values, out);
  if (installer.Cache) {
    state::Cache record = installer.Cache->Get();
    if (record.Values) secretValues(*record.Values, out);
    if (record.Install && record.Install->Values) secretValues(*record.Install->Values, out);
    for (const auto& earlier : record.History)
      if (earlier) secretValues(*earlier, out);
  }
  // An empty string names nothing to hide, and "***" is the replacement itself.
  std::erase_if(out, [](const std::string& s) { return s.empty() || s == "***"; });
  // std::unique drops only neighbours that are equal, so the list has to be sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string RemoveSecrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> longestFirst = secrets;
  // Longest first, for secrets that contain one another: with "abc" and "abcdef", the text
  // "abcdef" becomes "***". The other order would give "***def" and leave the tail readable.
  std::sort(longestFirst.begin(), longestFirst.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : longestFirst) {
    if (secret.empty()) continue;
    // The search goes on behind the three stars just written, so a secret made of stars cannot
    // match its own replacement and loop without end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

// The contents still hold secrets when they are returned: they must pass through
// WriteSupportBundle before they leave the host.
std::vector<BundleFile> GatherSupportFiles(Installer& installer) {
  std::vector<BundleFile> files;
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

  // Without a client the engine and container files are left out, and the rest is still gathered.
  if (installer.Client) {
    auto engine = installer.Client->GetClient();
    files.push_back({"engine/info.json", engineAnswer(*engine, "/info")});
    files.push_back({"engine/version.json", engineAnswer(*engine, "/version", false)});
    files.push_back({"engine/networks.json", engineAnswer(*engine, "/networks")});
    auto containers = installer.Client->DescribeInStates(std::nullopt, {});
    if (containers) {
      for (const auto& c : *containers) {
        std::string name = fileName(c.Name);
        // The request uses the container's id; only the file's name comes from the cleaned
        // container name.
        files.push_back({"containers/" + name + ".json", engineAnswer(*engine, "/containers/" + c.Id + "/json")});
        auto logs = installer.Client->Logs(std::nullopt, c.Id, kLogLines);
        files.push_back({"containers/" + name + ".log", logs ? *logs : "no log: " + logs.error().Text() + "\n"});
      }
    } else {
      files.push_back({"containers/unknown.txt", containers.error().Text() + "\n"});
    }
  }

  files.push_back(
      {"vek-installer.log", readOr(base::kLogFile, "no log file at " + std::string(base::kLogFile) + "\n")});
  if (installer.Cache) files.push_back({"cache.json", installer.Cache->Get().Encode() + "\n"});
  if (installer.Configuration && installer.Configuration->General) {
    const std::string& app = installer.Configuration->General->AppPath;
    for (const char* rendered : {".env", "docker-compose.yaml"})
      if (auto text = base::ReadFile(app + "/" + rendered))
        files.push_back({std::string("rendered/") + rendered, *text});
  }
  return files;
}

std::expected<std::vector<std::string>, base::Error> WriteSupportBundle(const std::string& path,
                                                                        const std::vector<BundleFile>& files,
                                                                        const std::vector<std::string>& secrets) {
  // The file exists, empty and 0600, before anything is written into it; tar keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes a file already at `path` an error. This returns before `fail` exists, so a file
  // that was there before is never unlinked.
  if (fd < 0) return std::unexpected(base::Error(fmt::format("create {}: {}", path, std::strerror(errno))));
  ::close(fd);
  auto fail = [&](base::Error e) -> std::expected<std::vector<std::string>, base::Error> {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };

  // The staging folder sits beside the archive. A bare file name has an empty parent, which makes
  // the pattern relative to the working directory.
  std::string pattern = (std::filesystem::path(path).parent_path() / ".vek-doctor-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(base::Error(fmt::format("make a folder next to {}: {}", path, std::strerror(errno))));
  // mkdtemp writes the chosen name over the X's in `pattern`, so the path is taken only after the
  // call.
  const std::filesystem::path staging = pattern;
  // Removes the staging folder on every return below, failures included. The error code keeps
  // remove_all from throwing out of the destructor.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{staging};

  std::vector<std::string> names;
  for (const auto& file : files) {
    // Names must be relative: joining an absolute one would discard the staging folder in front of
    // it.
    auto target = staging / "vek-doctor" / file.Name;
    // Names such as "engine/info.json" need their folder made before the write.
    std::filesystem::create_directories(target.parent_path());
    std::string clean = RemoveSecrets(file.Content, secrets);
    if (auto written = base::WriteFile(target.string(), clean, 0600, base::Durability::Transient); !written)
      return fail(written.error());
    names.push_back(file.Name);
  }
  // Packing from inside the staging folder makes each entry start with "vek-doctor/" and keeps the
  // temporary path out of the archive.
  auto tar = base::RunProcess({"tar", "-czf", path, "-C", staging.string(), "vek-doctor"},
                              {"", std::chrono::seconds(120), true});
  if (!tar.Ok()) return fail(base::Error(fmt::format("tar: {} {}", tar.Failure, tar.Output)));
  ::chmod(path.c_str(), 0600);
  return names;
}

}  // namespace vek::actions
