/*
 * Manages the docker service's log settings and proxy files, and works out whether the engine must
 * be restarted for them. Each change runs in three steps: read the present text, decide from it
 * without touching the disk, then apply the decision; SaveConfigToFile, WriteProxyConfToFile and
 * RemoveProxyFile chain these steps. DecideEngineRestart weighs what was changed against what the
 * engine reports through EngineProxySettings. When it asks for both a reload and a restart,
 * ReloadSystemCtl has to run before RestartDocker, or the service starts with the old drop-in.
 */
#include "vek/runtime/daemon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <tuple>

#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/runtime/engine_answer.hpp"

namespace vek::runtime {
namespace {

using ordered_json = nlohmann::ordered_json;

// The whole file; nothing when it cannot be read.
std::optional<std::string> readText(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Without a Docker or Logs section the result is empty, which DecideDaemonSettings takes as no log
// keys to set.
LogConfig CreateConfig(const state::Configuration& c) {
  LogConfig l;
  if (c.Docker && c.Docker->Logs) {
    l.Type = c.Docker->Logs->Driver;
    l.Config = {{"max-size", c.Docker->Logs->MaxSize}, {"max-file", c.Docker->Logs->MaxFiles}};
  }
  return l;
}

DaemonSettingsChange DecideDaemonSettings(const LogConfig& wanted, const std::optional<std::string>& current) {
  ordered_json doc = ordered_json::object();
  if (current) {
    // The `false` turns off exceptions, so a syntax error comes back as a discarded value and ends
    // in Refuse. An empty file is a syntax error too, unlike a missing one, which starts from an
    // empty object.
    doc = ordered_json::parse(*current, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
      return {DaemonSettingsChange::Kind::Refuse, "", "it is not a JSON object; left unchanged"};
  }
  // An operator's settings (data-root, mirrors, address pools) are kept; only our two keys change.
  ordered_json ours = ordered_json::object();
  // Wanted "json-file" over {"data-root": "/d", "log-driver": "syslog"} gives log-driver
  // "json-file" first, then data-root. An empty Type or Config leaves its key out, and the loop
  // below does not copy the old value back.
  if (!wanted.Type.empty()) ours["log-driver"] = wanted.Type;
  if (!wanted.Config.empty()) ours["log-opts"] = wanted.Config;
  // Our two keys first, as a fresh file has them, then what the operator had.
  for (auto& [k, v] : doc.items())
    if (k != "log-driver" && k != "log-opts") ours[k] = v;
  // The same settings in another text (key order, indentation) are the same to the engine.
  if (current && nlohmann::json(ours) == nlohmann::json(doc)) return {DaemonSettingsChange::Kind::Unchanged, "", ""};
  return {DaemonSettingsChange::Kind::Write, ours.dump(4), ""};
}

// `file` must contain a slash, as the text before the last one is taken as the folder. An error is
// returned for a refusal as well as for a failed write, so false means just that nothing needed
// changing.
std::expected<bool, base::Error> ApplyDaemonSettings(const std::string& file, const DaemonSettingsChange& change) {
  switch (change.What) {
    case DaemonSettingsChange::Kind::Unchanged: return false;
    case DaemonSettingsChange::Kind::Refuse:
      return std::unexpected(base::Error(fmt::format("{} {}", file, change.Why)));
    case DaemonSettingsChange::Kind::Write: break;
  }
  if (auto made = base::CreateFolder(file.substr(0, file.find_last_of('/')), 0644); !made)
    return std::unexpected(made.error());
  if (auto written = base::WriteFile(file, change.Text, 0644); !written) return std::unexpected(written.error());
  return true;
}

std::expected<bool, base::Error> SaveConfigToFile(const std::string& type,
                                                  const std::map<std::string, std::string>& config,
                                                  const std::string& path) {
  std::string file = path + "/daemon.json";
  return ApplyDaemonSettings(file, DecideDaemonSettings(LogConfig{type, config}, readText(file)));
}

// "x/proxy.conf" gives "x/proxy.env"; a name without ".conf" simply gets ".env" added. Reading,
// deciding and applying all derive the path here, so they agree on the file.
std::string ProxyEnvironmentPath(const std::string& dropIn) {
  std::string_view base = dropIn;
  if (base.ends_with(".conf")) base.remove_suffix(5);
  return std::string(base) + ".env";
}

ProxyFiles ReadProxyFiles(const std::string& dropIn) {
  return {readText(dropIn), readText(ProxyEnvironmentPath(dropIn))};
}

ProxyFilesChange DecideProxyFiles(const std::string& dropIn, const EngineProxy& wanted, const ProxyFiles& now) {
  ProxyFilesChange change;
  const std::string environment = ProxyEnvironmentPath(dropIn);
  if (wanted.URL.empty()) {
    // Listing just the files that exist keeps Changes() false when there is nothing to remove, and
    // so no restart is asked for on their account.
    if (now.DropIn) change.Remove.push_back(dropIn);
    if (now.Environment) change.Remove.push_back(environment);
    return change;
  }
  // The order matters: ApplyProxyFiles writes in this sequence, and the environment file has to
  // exist before a drop-in names it. A missing file compares unequal to any text, so it is
  // written.
  for (const auto& [file, text, was] :
       {std::tuple{environment, ProxyEnvironment(wanted.URL, wanted.NoProxy), &now.Environment},
        std::tuple{dropIn, ProxyDropIn(environment), &now.DropIn}})
    if (*was != text) change.Write.emplace_back(file, text);
  return change;
}

std::expected<bool, base::Error> ApplyProxyFiles(const std::string& dropIn, const ProxyFilesChange& change) {
  if (!change.Write.empty() && !base::FolderOrFileExists(dropIn)) {
    std::string folder = dropIn.substr(0, dropIn.find_last_of('/'));
    std::ignore = base::CreateFolder(folder, 0664);
  }
  const std::string environment = ProxyEnvironmentPath(dropIn);
  // The mode is chosen by path: the environment file carries the credentials and gets 0600, while
  // the drop-in holds just a path.
  for (const auto& [file, text] : change.Write)
    if (auto written = base::WriteFile(file, text, file == environment ? 0600 : 0644); !written)
      return std::unexpected(written.error());
  // A file that has gone since it was read counts as removed; other unlink errors are reported.
  for (const auto& file : change.Remove)
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(base::Error(fmt::format("remove {}: {}", file, std::strerror(errno))));
  return change.Changes();
}

std::expected<bool, base::Error> WriteProxyConfToFile(const std::string& path, const std::string& url,
                                                      const std::string& noProxy) {
  EngineProxy wanted{url, noProxy};
  return ApplyProxyFiles(path, DecideProxyFiles(path, wanted, ReadProxyFiles(path)));
}

// An empty EngineProxy means no proxy, which makes DecideProxyFiles list the existing files for
// removal.
std::expected<bool, base::Error> RemoveProxyFile(const std::string& path) {
  return ApplyProxyFiles(path, DecideProxyFiles(path, EngineProxy{}, ReadProxyFiles(path)));
}

std::string WithoutCredentials(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', start);
  auto slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

EngineRestart DecideEngineRestart(const EngineRestartInputs& in) {
  EngineRestart out;
  // Reload is or-ed in, so a later reason that needs no reload cannot clear one already asked for.
  auto because = [&out](bool reload, std::string why) {
    out.Reload = out.Reload || reload;
    out.Restart = true;
    out.Why.push_back(std::move(why));
  };
  // A mark of "reload" asks for both steps, any other non-empty mark for the restart alone.
  if (!in.Pending.empty()) because(in.Pending == "reload", "engine settings an earlier run wrote are not in force yet");
  if (in.DaemonWritten) because(false, "daemon.json changes: the engine reads it at its start");
  if (in.Wanted && in.Running) {
    const auto& [wantedURL, wantedNoProxy] = *in.Wanted;
    const auto& [runningURL, runningNoProxy] = *in.Running;
    auto shown = [](const std::string& url) { return url.empty() ? std::string("no proxy") : WithoutCredentials(url); };
    // The engine masks the password in its answer, so comparing whole URLs would show a difference
    // on every run. Both sides are compared, and shown in the reason, without credentials.
    if (WithoutCredentials(runningURL) != WithoutCredentials(wantedURL))
      because(true, fmt::format("it runs with {}; it is to have {}", shown(runningURL), shown(wantedURL)));
    else if (!wantedURL.empty() && !wantedNoProxy.empty() && runningNoProxy != wantedNoProxy)
      because(true, fmt::format("it runs with NO_PROXY \"{}\"; it is to have \"{}\"", runningNoProxy, wantedNoProxy));
  }
  if (in.ProxyFilesChange) {
    // Changed drop-ins need the reload in any case. The restart is added here if no earlier reason
    // gave one: for new proxy text, where a changed password is invisible to the comparison above,
    // or for a removal when the running proxy is unknown. Removing files while the engine is known
    // to run without a proxy leaves it at the reload.
    out.Reload = true;
    const bool removing = in.Wanted && in.Wanted->URL.empty();
    if (!out.Restart && (!removing || !in.Running))
      because(true, removing ? "the proxy files go: the engine reads them at its start"
                             : "the proxy files change: the engine reads them at its start");
  }
  return out;
}

std::expected<EngineProxy, base::Error> EngineProxySettings(const EngineAPI& client, Deadline deadline) {
  auto answer = GetAnswer(client, "/info", {}, deadline, nlohmann::json::value_t::object);
  if (!answer) return std::unexpected(answer.error());
  EngineProxy out;
  // A value the engine leaves out keeps its field "", which the callers read as none.
  for (const auto& [key, into] : {std::pair{"HttpProxy", &out.URL}, std::pair{"NoProxy", &out.NoProxy}}) {
    auto value = answer->Optional(answer->Root(), key, nlohmann::json::value_t::string);
    if (!value) return std::unexpected(value.error());
    if (*value) *into = (*value)->get<std::string>();
  }
  return out;
}

// This makes systemd read its unit files and drop-ins again; the running engine keeps its old
// environment until it is restarted.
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

// Returns -1 for a character that is not a hex digit, which firstWord checks before it computes a
// byte.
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
  // Unquoted text ends at the first blank; without a blank, find_first_of gives npos and the whole
  // value is taken.
  if (value.empty() || value[0] != '"') return std::string(value.substr(0, value.find_first_of(" \t")));
  for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    char e = value[++i];
    // Both digits must be there: \x41 gives 4 * 16 + 1 = 65, the letter A. Otherwise the escape
    // falls through to the last branch, which drops the backslash and keeps the character after
    // it.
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

std::string ProxyDropIn(const std::string& environmentFile) {
  std::string path;
  // A path "/e/a%b.env" is written as "/e/a%%b.env", which systemd reads back as a single per-cent
  // sign.
  for (char c : environmentFile) path += c == '%' ? std::string("%%") : std::string(1, c);
  return "[Service]\nEnvironmentFile=" + path + "\n";
}

std::string ProxyEnvironment(const std::string& url, const std::string& noProxy) {
  auto quote = [](const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
      // A password "p$a" is written as "p\$a". ProxyFromEnvironment undoes the same four
      // characters, so the two sets must stay equal.
      if (std::string_view("\"\\`$").find(c) != std::string_view::npos) quoted += '\\';
      quoted += c;
    }
    return quoted + '"';
  };
  std::string text = "HTTP_PROXY=" + quote(url) + "\nHTTPS_PROXY=" + quote(url) + "\n";
  if (!noProxy.empty()) text += "NO_PROXY=" + quote(noProxy) + "\n";
  return text;
}

std::string ProxyFromEnvironment(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view rest = line;
    // A blank line gives npos here; min turns that into the line's length, so the view becomes
    // empty instead of the call running out of range.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with(kHTTPProxy)) continue;
    rest.remove_prefix(kHTTPProxy.size());
    std::string value;
    if (rest.starts_with('"')) {
      for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash before any other character is kept as text, so "a\b" reads as it stands.
        if (rest[i] == '\\' && i + 1 < rest.size() &&
            std::string_view("\"\\`$").find(rest[i + 1]) != std::string_view::npos)
          ++i;
        value += rest[i];
      }
    } else if (rest.starts_with('\'')) {
      auto end = rest.find('\'', 1);
      // Without a closing quote the rest of the line is the value.
      value = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    } else {
      // Trailing blanks are cut; for a value of blanks alone npos + 1 wraps to 0 and the result is
      // "".
      value = std::string(rest.substr(0, rest.find_last_not_of(" \t") + 1));
    }
    return value;
  }
  return {};
}

std::string ProxyFromDropIn(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  constexpr std::string_view key = "Environment=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view rest = line;
    // The key ends in '=', so an EnvironmentFile= line does not match.
    if (rest.substr(0, key.size()) != key) continue;
    std::string word = firstWord(rest.substr(key.size()));
    if (word.rfind(kHTTPProxy, 0) != 0) continue;
    std::string undoubled;
    // Doubled per-cent signs become single ones, so "p%%40" reads as "p%40". The extra step skips
    // the second sign of a pair, which keeps "%%%%" as two signs.
    for (std::size_t i = kHTTPProxy.size(); i < word.size(); ++i) {
      undoubled += word[i];
      if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
    }
    return undoubled;
  }
  return {};
}

std::string ReadProxyDropIn(const std::string& path) {
  std::string text = readText(path).value_or("");
  // The leading newline ties the match to the start of a line, which ProxyDropIn meets by putting
  // "[Service]" first. Once the drop-in names an environment file, that file alone decides: if it
  // cannot be read the answer is "", with no fallback to Environment= lines.
  if (text.find("\nEnvironmentFile=") != std::string::npos)
    return ProxyFromEnvironment(readText(ProxyEnvironmentPath(path)).value_or(""));
  return ProxyFromDropIn(text);
}

}  // namespace vek::runtime
