#pragma once
// The command tree as data: each command declares its options (bound to fields of its
// record), its pre-run step and its driver. The parser fills the bound fields; the
// dispatcher then runs, in order: the initialisation hook, the pre-run step, the check of
// the options required at run time, the driver and the after-run step.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"

namespace vek::cmd {

using Result = std::expected<void, base::Error>;

enum class OptionKind {
  Text,         // one value
  Bool,         // no value, or =true / =false
  StringList,   // repeatable, and comma-separated values within one occurrence
  StringArray,  // repeatable, each occurrence taken whole
};

// What shell completion offers as an option's value.
enum class ValueHint { None, Files, Folders };

struct OptionSpec {
  std::string Long;   // without dashes
  std::string Short;  // one letter or empty
  OptionKind Kind = OptionKind::Text;
  std::variant<std::string*, bool*, std::vector<std::string>*> Target;
  std::string Help;
  bool Hidden = false;
  std::string Default;  // shown in help; the bound field holds the real default
  ValueHint Hint = ValueHint::None;
  std::vector<std::string> Choices;  // the values completion offers, when they are a few known ones
  bool OnlyChoices = false;          // any other value is refused when the command line is read
};

using FlagSet = std::vector<OptionSpec>;

struct Command {
  std::string Name;
  std::string Short;
  std::string Long;
  FlagSet Options;
  std::vector<std::string> Required;  // long names, checked after the pre-run step
  // Whether this run needs none of Required after all (asked after the pre-run step).
  std::function<bool()> RequiredWaived;
  std::function<Result()> PreRun;
  // The driver, handed the remaining positional arguments; none for a command that only groups others.
  std::function<Result(const std::vector<std::string>&)> Run;
  std::vector<Command> Commands;
  std::string Manual;  // the manual page's paragraph on the command; Short when empty
  // Examples for the help, a command line a line with a "# what it does" line before it; none
  // when empty.
  std::string Example;
  // Whether the common preparation (language question, lock, engine, host checks) runs before
  // the driver. Commands that only print what the program knows of itself skip it.
  bool Prepared = true;
  // What the entry shows once the driver has ended and its error (if any) is shown: the
  // summary of a run that changes the checkpoint.
  std::function<void(bool succeeded)> Summary;
  // Whether this run writes data for a program on standard output (--output json), known once
  // the options are parsed: every message then goes to standard error.
  std::function<bool()> DataOutput;
  // Whether the preparation checks the kernel, the engine and compose (a command that checks
  // them itself says no).
  bool EngineChecks = true;
  // Checks the values of the options (and the variables that stand for them) as soon as the
  // command line is read, before the preparation asks or changes anything.
  std::function<Result(const base::Env&)> Validate;
  // Whether the command only looks (status, check, doctor): no run lock, nothing written.
  bool ReadOnly = false;
  // Whether the preparation makes the checkpoint's folder and cache file: not for a command that
  // changes nothing of the checkpoint (bundle create, run on a host that may never have one).
  bool MakesCheckpointFiles = true;
  // Whether this run of a command that changes the host only looks (--dry-run), known once the
  // options are parsed: the preparation is then a read-only command's.
  std::function<bool()> LooksOnly;
  // Limits on its engine calls (each, and all together) for a command that must end in time
  // whatever the engine does; none: the engine client's own.
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> EngineLimits;
  // Whether a cache file that does not read lets the command go on (it then tells so itself).
  bool UnreadableCacheAllowed = false;
  // How the command answers a run that cannot start or be prepared (no log, not root, no
  // configuration or cache folder): it shows that in its own form and gives the exit status.
  // Without it, the error is shown and the status is 1.
  std::function<int(const base::Error&)> CannotStart;
};

// Where the dispatcher calls back into the entry.
struct Hooks {
  std::function<void()> Init;                  // the common preparation; may raise an exit request
  std::function<void()> AfterRun;              // after a driver succeeded
  std::function<void(const Command&)> Chosen;  // the command whose driver is about to run
  std::function<void(const Command&)> Parsed;  // the chosen command, its options parsed, before the preparation
};

// Parses only `globals` out of `args`, ignoring everything else and any failure.
void ParseGlobals(const FlagSet& globals, const std::vector<std::string>& args);

// Parses `args` against the tree (root options are persistent) and runs the chosen command.
// With --help or a command without driver, prints that command's help to `out` and runs nothing;
// the preparation hook runs only for a command that is Prepared.
Result Execute(const Command& root, const std::vector<std::string>& args, const Hooks& hooks, std::ostream& out);

// How help and the manual page name an option's value: "string", "strings", "stringArray";
// "" for a flag.
std::string ValueName(OptionKind kind);
// The options ordered by long name, and the sub-commands by name, as help lists them.
FlagSet SortedByName(FlagSet options);
std::vector<const Command*> SortedByName(const std::vector<Command>& commands);

// Cobra-style help of the command at `path` (root first).
std::string HelpText(const std::vector<const Command*>& path);

// Shell completion scripts generated from the tree.
std::expected<std::string, base::Error> CompletionScript(const Command& root, const std::string& shell,
                                                         const std::string& program);

}  // namespace vek::cmd
