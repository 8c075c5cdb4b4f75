/*
 * Writes the lines an operator sees while images are fetched, services start and the cache is
 * saved, and turns failed steps into errors for the caller. Output goes through the given terminal
 * UI, whose catalogue supplies the words; fuller details go to the log. The wait is shown by a
 * closure that outlives the call creating it and keeps its own state between looks. After a failed
 * redeploy, the services that did not start are printed first, and only then is the closing error
 * returned, so that error can refer to lines above it.
 */
#include "vek/cmd/progress.hpp"

#include <memory>
#include <sstream>

#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/terminal/service_table.hpp"

namespace vek::cmd {

runtime::PullOptions startDownloads(terminal::UI& ui, const base::Env& env, int workers) {
  ui.Output("Downloading docker images to your local environment", terminal::WithHeaderStyle());
  ui.Output(
      "Please note that this action may take several minutes. Do not end the installation and wait for all images "
      "to download ...");
  ui.Output("");
  auto [out, err] = ui.OutputWriters();
  // The options hold a pointer to the output writer, not a copy, so the UI's output has to outlive
  // the pulls. Colour and terminal state are read once here; a later change in the UI does not
  // reach these options.
  runtime::PullOptions options{runtime::RegistryCredentials::FromEnv(env), &out, ui.Colored(), ui.OutputIsTerminal()};
  options.Workers = workers;
  return options;
}

void imagesDownloaded(terminal::UI& ui) {
  ui.Output("");
  ui.Output("");
  ui.Output("allImagesDownloaded", terminal::WithSuccessStyle());
}

void bundleLoaded(terminal::UI& ui, const actions::OfflineBundle& bundle) {
  const auto& manifest = bundle.Manifest();
  ui.Output("Loading the images of the bundle", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("%d images (%s) checked against the bundle's manifest and loaded; no registry is contacted",
            static_cast<int>(manifest.Images.size()), base::ByteSize(manifest.Blobs.Size),
            terminal::WithSuccessStyle());
  // The signer's lines come before the blank line, so they stay in the same block as the image
  // count.
  bundleSigner(ui, bundle.Signer());
  ui.Output("");
}

// The two tests are independent: a trusted signer with a warning prints both lines, and an
// untrusted one without a warning prints nothing.
void bundleSigner(terminal::UI& ui, const actions::BundleSigner& signer) {
  if (signer.Trusted)
    ui.Output("Its manifest is signed by the trusted key %s (trusted comment: %s)", signer.KeyID, signer.TrustedComment,
              terminal::WithSuccessStyle());
  if (!signer.Warning.empty()) ui.Output(signer.Warning, terminal::WithWarningStyle());
}

void componentsStarted(terminal::UI& ui) { ui.Output("All components were started", terminal::WithSuccessStyle()); }

Result saveCache(terminal::UI& ui, const std::function<std::expected<void, base::Error>()>& save) {
  base::LogDebug("Saving final cache data ...");
  ui.Output("Finishing instalation ...", terminal::WithHeaderStyle());
  ui.Output("");
  // A failed save is logged with its bare text, while the returned error adds what it means for
  // the running components. The success line is reached only after save has returned without an
  // error.
  if (auto saved = save(); !saved) {
    base::LogError("{}", saved.error().Text());
    return std::unexpected(base::Error(fmt::format(
        "Saving cache data failed: {}. The components run, but a later start or update would use the default "
        "values; make the file writable and run update with the same options",
        saved.error().Text())));
  }
  ui.Output("Saving cache data", terminal::WithSuccessStyle());
  return {};
}

std::string reason(terminal::UI& ui, const actions::Judgement& judged) {
  auto localizer = ui.GetLocalizer();
  // Without a catalogue key or a localiser the judgement's plain Why is returned, which may be
  // empty; callers test for that.
  if (judged.Key.empty() || !localizer) return judged.Why;
  std::vector<terminal::Value> values(judged.Args.begin(), judged.Args.end());
  return terminal::Interpret(localizer->Lookup(judged.Key), values).Text;
}

void notRunning(terminal::UI& ui, actions::Installer& installer, const std::vector<actions::NotReady>& services) {
  // Only the screen is cut to this many lines; the log gets everything that was fetched.
  constexpr std::size_t kShownLines = 5;
  auto secrets = installer.KnownSecrets();
  for (const auto& [service, why, output] : services) {
    std::string because = reason(ui, why);
    // The reason is passed even when empty, so the message gets the same number of arguments every
    // time. With a reason such as "unhealthy" the last one becomes " (unhealthy)".
    ui.Output("serviceNotReady", service.Name, service.State, service.ExitCode, service.RestartCount,
              because.empty() ? std::string() : " (" + because + ")", terminal::WithErrorStyle());
    // On a swarm: where the task was placed and what the scheduler or its node said.
    if (!service.Node.empty() || !service.Error.empty())
      ui.Output("taskPlace", service.Node.empty() ? "-" : service.Node, service.Error);
    // The log takes the untranslated Why, so its wording does not depend on the operator's
    // language.
    base::LogError("service {} is {} (exit code {}, {} restarts{})", service.Name, service.State, service.ExitCode,
                   service.RestartCount, why.Why.empty() ? "" : ", " + why.Why);
    // Output already collected with the service is used as it is; only without it is the engine
    // asked, for at most kNotRunningLogLines lines.
    auto logs = output ? std::expected<std::string, base::Error>(*output)
                       : installer.Client->Logs(std::nullopt, service.Id, actions::kNotRunningLogLines);
    // An unreadable log costs only this service's last lines: its state is already printed, and
    // the loop goes on to the next one.
    if (!logs) {
      base::LogError("the log of {} cannot be read: {}", service.Name, logs.error().Text());
      continue;
    }
    // Masking comes before both uses of the text, so the log and the screen get the same masked
    // lines. Printing from *logs instead would show the secrets.
    std::string masked = base::MaskEach(*logs, secrets);
    base::LogError("the last lines of {}:\n{}", service.Name, masked);
    std::vector<std::string> lines;
    std::stringstream text(masked);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::size_t from = lines.size() > kShownLines ? lines.size() - kShownLines : 0;
    for (std::size_t i = from; i < lines.size(); ++i) ui.Output("    %s", lines[i]);
  }
}

actions::WaitWatcher waitingForServices(terminal::UI& ui, const actions::WaitOptions& wait) {
  std::shared_ptr<terminal::ServiceTable> table;
  // The table stays null when output is not a terminal or the limit is zero, and the watcher takes
  // that null as the sign to print plain lines.
  if (ui.OutputIsTerminal() && wait.Limit.count() > 0) {
    auto localizer = ui.GetLocalizer();
    std::string headings = localizer ? localizer->Lookup("serviceTable") : "SERVICE|STATE|HEALTH|RESTARTS|UP FOR";
    std::vector<std::string> columns;
    for (auto column : base::Split(headings, '|')) columns.emplace_back(column);
    auto [out, err] = ui.OutputWriters();
    table = std::make_shared<terminal::ServiceTable>(out, std::move(columns), ui.Colored());
  }
  // The closure refers to ui, which must outlive it, but holds wait by value and shares the table,
  // so copies of it redraw the same one. It is mutable because headed changes at the first call.
  return [&ui, wait, table, headed = false](const std::vector<actions::Look>& looks,
                                            std::chrono::system_clock::time_point now) mutable {
    // With a zero limit there is no wait to announce, so the header is left out.
    if (!headed && wait.Limit.count() > 0)
      ui.Output("waitingForServices", static_cast<int>(wait.Limit.count()), static_cast<int>(wait.Settle.count()));
    headed = true;
    if (!table) {
      // One line for each service that changed.
      for (const auto& [s, judged, changed] : looks)
        if (changed)
          ui.Output("serviceChanged", s.Name, s.State, s.Health.empty() ? std::string() : ", " + s.Health,
                    s.RestartCount);
      return;
    }
    std::vector<terminal::TableRow> rows;
    for (const auto& [s, judged, changed] : looks) {
      // -1 stands for no known running time: the service is not running or has no start time. One
      // started 90 seconds before now gives 90.
      long long up = s.State == "running" && s.StartedAt != std::chrono::system_clock::time_point{}
                         ? std::chrono::duration_cast<std::chrono::seconds>(now - s.StartedAt).count()
                         : -1;
      terminal::RowMark mark = judged.State == actions::Readiness::Ready    ? terminal::RowMark::Ready
                               : judged.State == actions::Readiness::Failed ? terminal::RowMark::Failed
                                                                            : terminal::RowMark::Waiting;
      // The row has six cells against five fallback headings; the last is the reason, which has no
      // heading of its own.
      rows.push_back({mark,
                      {s.Name, s.State, s.Health.empty() ? "-" : s.Health, std::to_string(s.RestartCount),
                       terminal::UpFor(up), reason(ui, judged)}});
    }
    table->Draw(rows);
  };
}

// Call this only when applied.Failed is set, as it is dereferenced at once. An empty NotRunning
// list means no service can be named, so otherwise, or else the step's own error, is returned and
// next is not used.
Result notRedeployed(terminal::UI& ui, actions::Installer& installer, const actions::Applied& applied,
                     const std::string& next, const std::optional<base::Error>& otherwise) {
  base::LogError("{}", applied.Failed->Text());
  if (applied.NotRunning.empty()) return std::unexpected(otherwise.value_or(*applied.Failed));
  ui.Output("Some services are not running properly.", terminal::WithErrorStyle());
  notRunning(ui, installer, applied.NotRunning);
  return std::unexpected(base::Error(
      fmt::format("{} of the checkpoint's services did not start; their last log lines are above and in the log. {}",
                  applied.NotRunning.size(), next)));
}

void completed(terminal::UI& ui) {
  ui.Output("Installation status", terminal::WithHeaderStyle());
  ui.Output("");
  ui.Output("Installation completed successfully, happy monitoring...", terminal::WithInfoStyle());
}

}  // namespace vek::cmd
