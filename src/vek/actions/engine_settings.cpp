/*
 * Compares the engine settings a command wants with what the disk, the running engine and the
 * cache hold, then carries out or reports the outcome. DecideEngineSettings writes nothing; its
 * result feeds the two write functions, NoteEngineRestart, the plan and the drift text. A run
 * decides first, then writes and notes, and calls ApplyEngineChanges last. Until that call the
 * pending work lives in the installer's DropInChanged and DaemonChanged flags and in the cache's
 * mark, which outlives a stopped run.
 */
#include "vek/actions/engine_settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "vek/actions/plan.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/runtime/daemon.hpp"

namespace vek::actions {

EngineSettingsDecision DecideEngineSettings(Installer& installer, bool daemonSettings, const std::string& daemonFolder,
                                            const std::optional<runtime::EngineProxy>& proxy) {
  EngineSettingsDecision decision;
  runtime::EngineRestartInputs restart;
  // The mark an earlier run left when it stopped before its restart is one of the inputs, so the
  // files alone do not settle the matter. Without a cache there is no mark.
  restart.Pending = installer.Cache ? installer.Cache->Get().EnginePending : "";
  if (daemonSettings) {
    decision.DaemonFile = daemonFolder + "/daemon.json";
    auto text = base::ReadFile(decision.DaemonFile);
    decision.Daemon = runtime::DecideDaemonSettings(runtime::CreateConfig(*installer.Configuration),
                                                    text ? std::optional<std::string>(*text) : std::nullopt);
    // Unchanged and Refuse write nothing, so neither counts as a reason to restart.
    restart.DaemonWritten = decision.Daemon->What == runtime::DaemonSettingsChange::Kind::Write;
  }
  if (proxy) {
    decision.Proxy = proxy;
    decision.DropIn = installer.Configuration->General->DockerProxyPath;
    decision.ProxyFiles = runtime::DecideProxyFiles(decision.DropIn, *proxy, runtime::ReadProxyFiles(decision.DropIn));
    restart.ProxyFilesChange = decision.ProxyFiles.Changes();
    restart.Wanted = proxy;
    // Running is filled in only when the engine answers within 30 seconds; otherwise the decision
    // goes on without it.
    if (!installer.Client) {
      base::LogWarning("The engine's proxy cannot be learned: {}", installer.ClientError);
    } else if (auto running = runtime::EngineProxySettings(*installer.Client->GetClient(),
                                                           std::chrono::steady_clock::now() + std::chrono::seconds(30));
               running) {
      restart.Running = *running;
    } else {
      base::LogWarning("The engine's proxy cannot be learned: {}", running.error().Text());
    }
  }
  decision.Restart = runtime::DecideEngineRestart(restart);
  return decision;
}

std::expected<runtime::EngineProxy, base::Error> EngineProxyFor(const Installer& installer, const service::Proxy* proxy,
                                                                const std::string& subnet) {
  // An empty URL says the engine is to have no proxy. That differs from giving
  // DecideEngineSettings no EngineProxy at all, which leaves the drop-in alone.
  if (!proxy) return runtime::EngineProxy{};
  auto noProxy = NoProxyList(installer, subnet);
  if (!noProxy) return std::unexpected(noProxy.error());
  return runtime::EngineProxy{proxy->GetURL(), *noProxy};
}

std::expected<void, base::Error> WriteDaemonSettings(Installer& installer, const EngineSettingsDecision& decision) {
  if (!decision.Daemon) return {};
  auto written = runtime::ApplyDaemonSettings(decision.DaemonFile, *decision.Daemon);
  if (!written) return std::unexpected(written.error());
  // The result tells whether the file was written; the "or" keeps a change noted earlier in the
  // run.
  installer.DaemonChanged = installer.DaemonChanged || *written;
  return {};
}

std::expected<void, base::Error> WriteProxyFiles(const EngineSettingsDecision& decision) {
  if (!decision.Proxy) return {};
  auto written = runtime::ApplyProxyFiles(decision.DropIn, decision.ProxyFiles);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<void, base::Error> NoteEngineRestart(Installer& installer, const EngineSettingsDecision& decision) {
  // Both flags are set before MarkEngineChanges, which takes no arguments and has only the
  // installer to go by. A flag that is already set stays set.
  installer.DropInChanged = installer.DropInChanged || decision.Restart.Reload;
  installer.DaemonChanged = installer.DaemonChanged || decision.Restart.Restart;
  return installer.MarkEngineChanges();
}

void PlanEngineSettings(const EngineSettingsDecision& decision, Plan& plan) {
  if (decision.Daemon) {
    using Kind = runtime::DaemonSettingsChange::Kind;
    switch (decision.Daemon->What) {
      case Kind::Unchanged: plan.Add("files", "keep", decision.DaemonFile, "it has the log settings"); break;
      case Kind::Write: plan.Add("files", "write", decision.DaemonFile, "the log settings, its other keys kept"); break;
      case Kind::Refuse:
        plan.Add("files", "refuse", decision.DaemonFile, decision.Daemon->Why + ": install stops there");
        break;
    }
  }
  if (decision.Proxy) {
    const auto& files = decision.ProxyFiles;
    const std::string& url = decision.Proxy->URL;
    if (!files.Changes())
      plan.Add("files", "keep", decision.DropIn,
               url.empty() ? "there is none" : "it gives the engine this proxy and NO_PROXY already");
    for (const auto& file : files.Remove) plan.Add("files", "remove", file, "the checkpoint is to have no proxy");
    // The plan is shown to people, so a user name and password in the proxy's URL are left out of
    // its text.
    for (const auto& [file, text] : files.Write)
      plan.Add("files", "write", file,
               fmt::format("the engine is to use {} (NO_PROXY {})", runtime::WithoutCredentials(url),
                           decision.Proxy->NoProxy));
  }
  // At most one engine step is added: a restart takes the reload in, a reload alone names systemd,
  // and "keep" appears only when the decision covered a proxy or daemon.json.
  const auto& restart = decision.Restart;
  if (restart.Restart)
    plan.Add("engine", restart.Reload ? "reload and restart" : "restart", "docker",
             fmt::format("{}", fmt::join(restart.Why, "; ")));
  else if (restart.Reload)
    plan.Add("engine", "reload", "systemd", "the drop-ins change; the engine runs with what they say already");
  else if (decision.Proxy || decision.Daemon)
    plan.Add("engine", "keep", "docker", "it runs with the settings it is to have");
}

std::string EngineDrift(const EngineSettingsDecision& decision) {
  // A reload alone is no drift, since the engine already runs with what the drop-ins say.
  if (!decision.Restart.Restart) return "";
  return fmt::format("{}", fmt::join(decision.Restart.Why, "; "));
}

std::expected<std::string, base::Error> NoProxyList(const Installer& installer, const std::string& subnet) {
  std::vector<std::string> entries = {"localhost", "127.0.0.0/8", "::1"};
  if (!subnet.empty()) entries.push_back(subnet);
  // The installer's own NoProxy replaces VEK_NO_PROXY; the two are not merged.
  std::string own = installer.NoProxy.empty() ? installer.ProcessEnv.Get("VEK_NO_PROXY") : installer.NoProxy;
  for (auto piece : base::Split(own, ',')) {
    std::string entry(base::TrimSpace(piece));
    if (entry.empty()) continue;
    bool plain = std::all_of(entry.begin(), entry.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view(".-_:/*").find(c) != std::string_view::npos;
    });
    if (!plain)
      return std::unexpected(base::Error(fmt::format(
          "the NO_PROXY entry \"{}\" is not a host name, address or CIDR (--no-proxy, VEK_NO_PROXY)", entry)));
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  }
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return list;
}

// The reload has to come first, or systemd would start the engine with the drop-ins it read
// before. Each flag is cleared only once its step has succeeded, and a failed step returns before
// the cache's mark is touched.
std::expected<void, base::Error> ApplyEngineChanges(Installer& installer) {
  if (!installer.DropInChanged && !installer.DaemonChanged) {
    base::LogDebug("The engine's settings did not change; no restart");
    return {};
  }
  if (installer.DropInChanged) {
    // A run that stops from here on leaves the mark, and the next one tries again.
    if (auto reloaded = runtime::ReloadSystemCtl(installer.RunCommand); !reloaded)
      return std::unexpected(base::Error::Wrap("systemctl daemon-reload failed", reloaded.error()));
    installer.DropInChanged = false;
  }
  if (installer.DaemonChanged) {
    if (auto restarted = runtime::RestartDocker(installer.RunCommand); !restarted)
      return std::unexpected(base::Error::Wrap("the Docker engine could not be restarted", restarted.error()));
    installer.DaemonChanged = false;
  }
  // Called again with both flags cleared, this takes the mark away. The engine has its settings by
  // now, so a failure here is logged and not returned.
  if (auto cleared = installer.MarkEngineChanges(); !cleared)
    base::LogWarning("The engine took its new settings, but the cache still says they are pending: {}",
                     cleared.error().Text());
  return {};
}

}  // namespace vek::actions
