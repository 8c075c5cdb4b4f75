#include "vek/cmd/entry.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "vek/actions/installer.hpp"
#include "vek/base/exit.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/process.hpp"
#include "vek/base/run_lock.hpp"
#include "vek/base/scratch.hpp"
#include "vek/base/signals.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/prepare.hpp"
#include "vek/cmd/print_error.hpp"
#include "vek/cmd/root.hpp"
#include "vek/terminal/line_reader.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {
namespace {

// Once the main flow is ending it takes this mark, so a late signal cannot reach objects
// that are being destroyed; a signal handled first makes the main flow wait here until the
// watcher has ended the process.
std::mutex gEndMu;
bool gEnding = false;

// How long a running command may take to end after the run's signal.
constexpr std::chrono::seconds kChildGrace{10};

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
  }
  return "signal";
}

// `ending`: the process ends right after, so no lock may be taken any more either.
void cleanUp(terminal::UI& ui, base::RunLock& lock, bool ending) {
  terminal::RestoreTerminal();
  if (ending) base::RemoveMarkedPaths();
  if (auto released = ending ? lock.Close() : lock.CleanUp(); !released)
    ui.Output(released.error().Text(), terminal::WithErrorStyle());
}

// Logs the signal, releases the run lock and ends the process whatever the main flow is doing.
void startSignalWatcher(terminal::UI& ui, base::RunLock& lock) {
  std::thread([&ui, &lock] {
    sigset_t set = base::TerminationSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::lock_guard end(gEndMu);
    if (gEnding) return;
    base::LogWarning("Signal catched: {}, Starting clean up procedure", signalName(sig));
    // A command under way (compose, systemctl) gets the signal too and a while to end; its
    // whole process group is killed after that.
    for (const auto& line : base::StopChildren(sig, kChildGrace))
      base::LogWarning("The run was interrupted during: {}", line);
    cleanUp(ui, lock, true);
    std::fflush(nullptr);
    std::_Exit(128 + sig);
  }).detach();
}

// A run that cannot start (no log, not root): the command line is read for its command alone,
// and one that answers such a failure itself (status) does; anything else, help included, gets
// `show` and status 1.
[[noreturn]] void refuseStart(terminal::UI& ui, const Command& root, const std::vector<std::string>& args,
                              const base::Error& error, const std::function<void()>& show) {
  Hooks hooks;
  hooks.Parsed = [&](const Command& cmd) {
    if (cmd.DataOutput && cmd.DataOutput()) ui.KeepOutputForData();
    if (cmd.CannotStart) throw base::Exit{cmd.CannotStart(error)};
    show();
    throw base::Exit{1};
  };
  std::ostringstream unshown;  // help is not given to a run that cannot start
  std::ignore = Execute(root, args, hooks, unshown);
  show();
  throw base::Exit{1};
}

// What this process itself used (its children not counted), for whoever measures the installer.
void logResourceUse(int status) {
  rusage self{};
  if (getrusage(RUSAGE_SELF, &self) != 0) return;
  auto ms = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  base::LogDebug("Run ended with status {}: peak memory {} KiB, CPU {} ms", status, self.ru_maxrss,
                 ms(self.ru_utime) + ms(self.ru_stime));
}

}  // namespace

int Main(const std::vector<std::string>& args, const base::Env& env) {
  auto ctx = std::make_shared<base::Context>();
  auto ui = terminal::NewBasicUI(ctx, nullptr,
                                 terminal::Terminal::Process(env.Lookup("NO_COLOR").has_value(), env.Get("TERM")));
  base::RunLock lock(base::RunLock::RunFolder(env));
  actions::Installer installer(lock);
  settings() = Environment::New(env);

  int status = 0;
  try {
    if (auto opened = base::Logger::Get().Open(base::kLogFile); !opened) {
      const char* line = "Can not create or write to log file in /var/log/ folder ...";
      refuseStart(*ui, *rootCmd(installer, *ui, args, env).Root, args, base::Error(line),
                  [&] { ui->Output(line, terminal::WithErrorStyle()); });
    }
    base::LogInfo("------------- VEK-INSTALLER LOG -------------");
    startSignalWatcher(*ui, lock);
    // The lock names the commands running, for a run that takes it over after this one is killed.
    base::WatchChildGroups([&lock](const std::vector<long>& groups) { lock.NoteGroups(groups); });

    auto root = rootCmd(installer, *ui, args, env);
    if (root.Error)
      refuseStart(*ui, *root.Root, args, *root.Error,
                  [&] { ui->Output("Output: %s", root.Error->Text(), terminal::WithErrorStyle()); });
    if (settings().Debug) {
      base::Logger::Get().SetLevel(base::Level::Debug);
      base::LogDebug("Enabling debug output");
    } else {
      base::Logger::Get().SetLevel(base::Level::Info);
    }

    Hooks hooks;
    Preparation preparation;
    hooks.Parsed = [&](const Command& cmd) {
      if (cmd.DataOutput && cmd.DataOutput()) ui->KeepOutputForData();
      preparation = {cmd.EngineChecks,           cmd.ReadOnly || (cmd.LooksOnly && cmd.LooksOnly()),
                     cmd.UnreadableCacheAllowed, cmd.CannotStart,
                     cmd.MakesCheckpointFiles,   cmd.EngineLimits};
      if (cmd.Validate) {
        if (auto valid = cmd.Validate(env); !valid) {
          printError(*ui, valid.error());
          throw base::Exit{1};
        }
      }
    };
    hooks.Init = [&] { commonPreparation(*ui, installer, env, preparation); };
    hooks.AfterRun = [&] { cleanUp(*ui, lock, false); };
    const Command* chosen = nullptr;
    hooks.Chosen = [&chosen](const Command& cmd) { chosen = &cmd; };
    auto [out, err] = ui->OutputWriters();
    if (auto result = Execute(*root.Root, args, hooks, out); !result) {
      printError(*ui, result.error());
      status = 1;
    }
    if (chosen && chosen->Summary) chosen->Summary(status == 0);
  } catch (const base::Exit& request) {
    status = request.Code;
  } catch (const std::exception& failure) {
    // Not an error value: a fault of the program. The log keeps it; the terminal shows nothing.
    base::LogError("{}", failure.what());
    base::LogDebug("stacktrace from panic: \n{}", typeid(failure).name());
    status = 1;
  }
  ctx->Cancel();
  base::WatchChildGroups(nullptr);
  logResourceUse(status);
  std::lock_guard end(gEndMu);
  gEnding = true;
  cleanUp(*ui, lock, true);
  return status;
}

}  // namespace vek::cmd
