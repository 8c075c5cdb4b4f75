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
  return base::WriteFile(path, ProxyDropIn(url), 0600);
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

namespace {

constexpr std::string_view kHTTPProxy = "HTTP_PROXY=";

// Characters a drop-in value may hold without quotes (besides letters and digits).
bool plainInDropIn(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/@%[]").find(c) != std::string_view::npos;
}

std::string assignment(std::string_view name, const std::string& url) {
  std::string value;
  bool plain = true;
  for (char c : url) {
    plain = plain && plainInDropIn(c);
    value += c == '%' ? std::string("%%") : std::string(1, c);
  }
  std::string text = fmt::format("{}={}", name, value);
  if (plain) return "Environment=" + text;
  std::string quoted = "Environment=\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      quoted += {'\\', c};
    else if (byte < 0x20 || byte == 0x7F)
      quoted += fmt::format("\\x{:02x}", byte);
    else
      quoted += c;
  }
  return quoted + "\"";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first word of an Environment= value as systemd takes it: a double-quoted part with its
// C escapes resolved, or the text up to the first blank.
std::string firstWord(std::string_view value) {
  std::string out;
  if (value.empty() || value[0] != '"') return std::string(value.substr(0, value.find_first_of(" \t")));
  for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    char e = value[++i];
    if (e == 'x' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 && hexDigit(value[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
      i += 2;
    } else if (e == 'n')
      out += '\n';
    else if (e == 't')
      out += '\t';
    else
      out += e;
  }
  return out;
}

}  // namespace

std::string ProxyDropIn(const std::string& url) {
  return "[Service]\n" + assignment("HTTP_PROXY", url) + "\n" + assignment("HTTPS_PROXY", url) + "\n";
}

std::string ProxyFromDropIn(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  constexpr std::string_view key = "Environment=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view rest = line;
    if (rest.substr(0, key.size()) != key) continue;
    std::string word = firstWord(rest.substr(key.size()));
    if (word.rfind(kHTTPProxy, 0) != 0) continue;
    std::string undoubled;
    for (std::size_t i = kHTTPProxy.size(); i < word.size(); ++i) {
      undoubled += word[i];
      if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
    }
    return undoubled;
  }
  return {};
}

std::string ReadProxyDropIn(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return ProxyFromDropIn(text.str());
}

}  // namespace vek::runtime
