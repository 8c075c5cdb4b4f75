/*
 * Decides once how daemon.json and the proxy drop-in must change and whether the engine must
 * reload or restart, then carries that decision out or describes it. DecideEngineSettings only
 * reads and fills the struct; the Write functions, NoteEngineRestart, PlanEngineSettings and
 * EngineDrift work from it without looking at the host again. The restart is worked out before a
 * file is touched, because a decision made after the writes would find the files already as
 * wanted. Flags gathered on the Installer carry the need for a reload or restart on to the end of
 * the run.
 */
#include "vek/actions/engine_settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/actions/plan.hpp"
#include "vek/actions/proxy_change.hpp"
#include "vek/base/files.hpp"
#include "vek/base/logger.hpp"

namespace vek::actions {

EngineSettingsDecision DecideEngineSettings(Installer& installer, bool daemonSettings, const std::string& daemonFolder,
                                            const std::optional<runtime::EngineProxy>& proxy) {
  EngineSettingsDecision decision;
  runtime::EngineRestartInputs restart;
  // Without a cache there is no mark of an earlier run, which counts the same as an empty one.
  restart.Pending = installer.Cache ? installer.Cache->Get().EnginePending : "";
  if (daemonSettings) {
    decision.DaemonFile = daemonFolder + "/daemon.json";
    // A file that cannot be read goes into the decision as nullopt, just as a missing one does.
    auto text = base::ReadFile(decision.DaemonFile);
    decision.Daemon = runtime::DecideDaemonSettings(runtime::CreateConfig(*installer.Configuration),
                                                    text ? std::optional<std::string>(*text) : std::nullopt);
    // A refused change does not count as written, so it gives no reason for a restart.
    restart.DaemonWritten = decision.Daemon->What == runtime::DaemonSettingsChange::Kind::Write;
  }
  if (proxy) {
    decision.Proxy = proxy;
    decision.DropIn = installer.Configuration->General->DockerProxyPath;
    decision.ProxyFiles = runtime::DecideProxyFiles(decision.DropIn, *proxy, runtime::ReadProxyFiles(decision.DropIn));
    restart.ProxyFilesChange = decision.ProxyFiles.Changes();
    restart.Wanted = proxy;
    // When there is no client, or the query fails within its 30 seconds, Running stays unset and
    // the decision goes on.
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
  // An empty EngineProxy still asks for something, namely that the engine has no proxy; only a
  // nullopt in DecideEngineSettings leaves the proxy files alone.
  if (!proxy) return runtime::EngineProxy{};
  auto noProxy = NoProxyList(installer, subnet);
  if (!noProxy) return std::unexpected(noProxy.error());
  return runtime::EngineProxy{proxy->GetURL(), *noProxy};
}

std::expected<void, base::Error> WriteDaemonSettings(Installer& installer, const EngineSettingsDecision& decision) {
  if (!decision.Daemon) return {};
  auto written = runtime::ApplyDaemonSettings(decision.DaemonFile, *decision.Daemon);
  if (!written) return std::unexpected(written.error());
  // The flag is only ever raised here: a write that changed nothing must not clear a restart that
  // an earlier step asked for.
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
  // A reload is kept as DropInChanged and a restart as DaemonChanged, whatever the restart's
  // reason. Both must be set before MarkEngineChanges, which has no other word of this decision.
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
    // An empty URL with no change means there is no proxy and none is wanted, hence the different
    // wording.
    if (!files.Changes())
      plan.Add("files", "keep", decision.DropIn,
               url.empty() ? "there is none" : "it gives the engine this proxy and NO_PROXY already");
    for (const auto& file : files.Remove) plan.Add("files", "remove", file, "the checkpoint is to have no proxy");
    // The URL is shown without its credentials, since a plan is meant to be read by people.
    for (const auto& [file, text] : files.Write)
      plan.Add("files", "write", file,
               fmt::format("the engine is to use {} (NO_PROXY {})", runtime::WithoutCredentials(url),
                           decision.Proxy->NoProxy));
  }
  // At most one engine step is added. A restart takes in the reload, a reload alone comes next,
  // and "keep" is said only if the proxy or the daemon settings were part of the decision.
  const auto& restart = decision.Restart;
  if (restart.Restart)
    plan.Add("engine", restart.Reload ? "reload and restart" : "restart", "docker",
             fmt::format("{}", fmt::join(restart.Why, "; ")));
  else if (restart.Reload)
    plan.Add("engine", "reload", "systemd", "the drop-ins change; the engine runs with what they say already");
  else if (decision.Proxy || decision.Daemon)
    plan.Add("engine", "keep", "docker", "it runs with the settings it is to have");
}

// A pending reload alone is no drift: the engine already runs with what the files say.
std::string EngineDrift(const EngineSettingsDecision& decision) {
  if (!decision.Restart.Restart) return "";
  return fmt::format("{}", fmt::join(decision.Restart.Why, "; "));
}

}  // namespace vek::actions
