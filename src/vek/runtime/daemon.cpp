#include "vek/runtime/daemon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/service/proxy.hpp"

namespace vek::runtime {
namespace {

using ordered_json = nlohmann::ordered_json;

}  // namespace

LogConfig CreateConfig(const state::Configuration& c) {
  LogConfig l;
  if (c.Docker && c.Docker->Logs) {
    l.Type = c.Docker->Logs->Driver;
    l.Config = {{"max-size", c.Docker->Logs->MaxSize}, {"max-file", c.Docker->Logs->MaxFiles}};
  }
  return l;
}

std::expected<void, base::Error> SaveConfigToFile(const std::string& type,
                                                  const std::map<std::string, std::string>& config,
                                                  const std::string& path) {
  std::string file = path + "/daemon.json";
  ordered_json doc = ordered_json::object();
  std::ifstream in(file);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // An operator's settings (data-root, mirrors, address pools) are kept; only our two keys change.
    doc = ordered_json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
      return std::unexpected(base::Error(fmt::format("{} is not a JSON object; left unchanged", file)));
    doc.erase("log-driver");
    doc.erase("log-opts");
  }
  ordered_json ours = ordered_json::object();
  if (!type.empty()) ours["log-driver"] = type;
  if (!config.empty()) ours["log-opts"] = config;
  // Our two keys first, as a fresh file has them, then what the operator had.
  for (auto& [k, v] : doc.items()) ours[k] = v;
  if (auto made = base::CreateFolder(path, 0644); !made) return std::unexpected(made.error());
  return base::WriteFile(file, ours.dump(4), 0644);
}

std::expected<void, base::Error> WriteProxyConfToFile(const std::string& path, const std::string& url) {
  if (!base::FolderOrFileExists(path)) {
    std::string folder = path.substr(0, path.find_last_of('/'));
    std::ignore = base::CreateFolder(folder, 0664);
  }
  return base::WriteFile(path, service::ProxyDropIn(url), 0600);
}

void RemoveProxyFile(const std::string& path) { ::unlink(path.c_str()); }

std::expected<void, base::Error> ReloadSystemCtl(const base::CommandRunner& run) {
  auto r = run({"systemctl", "daemon-reload"});
  base::LogDebug("systemctl daemon-reload answered: {}", r.Output);
  if (!r.Ok()) return std::unexpected(base::Error(r.Failure));
  return {};
}

std::expected<void, base::Error> RestartDocker(const base::CommandRunner& run) {
  auto r = run({"systemctl", "restart", "docker"});
  if (!r.Ok()) {
    base::LogError("Docker daemon was not restarted properly, command failed with error: {}", r.Failure);
    return std::unexpected(base::Error(r.Failure));
  }
  base::LogInfo("Docker daemon was restarted with output {}", r.Output);
  return {};
}

}  // namespace vek::runtime
