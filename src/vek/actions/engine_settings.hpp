#pragma once
// The engine's settings a command brings into force, decided once from what daemon.json, the
// proxy drop-in, the cache's mark and the engine itself hold: the run carries the decision
// out, its plan shows it and status reports it, so none of them can tell another story.

#include <optional>
#include <string>

#include "vek/actions/installer.hpp"
#include "vek/runtime/daemon.hpp"

namespace vek::actions {

struct Plan;

struct EngineSettingsDecision {
  std::optional<runtime::DaemonSettingsChange> Daemon;  // install's log settings; none: left alone
  std::string DaemonFile;
  std::optional<runtime::EngineProxy> Proxy;  // the proxy the engine is to have; none: left alone
  std::string DropIn;
  runtime::ProxyFilesChange ProxyFiles;
  runtime::EngineRestart Restart;
};

// The decision for a command that brings the log settings (`daemonSettings`, into daemon.json
// under `daemonFolder`) and, with `proxy`, the engine's proxy. The engine is asked what it runs
// with; when it cannot answer that is logged and the decision rests on the files alone.
EngineSettingsDecision DecideEngineSettings(Installer& installer, bool daemonSettings, const std::string& daemonFolder,
                                            const std::optional<runtime::EngineProxy>& proxy);

// The proxy the engine is to have for `proxy` (null: none): its URL and the NO_PROXY list with
// the checkpoint's `subnet`; an error for an operator's NO_PROXY entry it cannot take.
std::expected<runtime::EngineProxy, base::Error> EngineProxyFor(const Installer& installer, const service::Proxy* proxy,
                                                                const std::string& subnet);

// Writes daemon.json as decided; a refusal is the error, naming the file.
std::expected<void, base::Error> WriteDaemonSettings(Installer& installer, const EngineSettingsDecision& decision);
// Writes or removes the proxy files as decided.
std::expected<void, base::Error> WriteProxyFiles(const EngineSettingsDecision& decision);
// Takes the decision's reload and restart into this run (ApplyEngineChanges carries them out)
// and into the cache's mark, so that a run stopped before them leaves them to the next one.
std::expected<void, base::Error> NoteEngineRestart(Installer& installer, const EngineSettingsDecision& decision);

// The decision as the plan's steps: the files, then one engine step.
void PlanEngineSettings(const EngineSettingsDecision& decision, Plan& plan);

// What status reports of the engine: why it does not run with the settings it is to have;
// empty when it does.
std::string EngineDrift(const EngineSettingsDecision& decision);

// The NO_PROXY list for the engine; an operator's entry that is not a host name, address or
// CIDR (letters, digits, ".-_:/*" only) is an error naming it.
std::expected<std::string, base::Error> NoProxyList(const Installer& installer, const std::string& subnet);

// Brings the engine settings this run decided into force, once: systemctl daemon-reload when a
// drop-in changed, then one restart of the engine when the decision asks for it. Nothing when
// nothing changed (a restart stops every container on the host). Each failure names its step.
std::expected<void, base::Error> ApplyEngineChanges(Installer& installer);

}  // namespace vek::actions
