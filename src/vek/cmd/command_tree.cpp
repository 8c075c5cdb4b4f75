// The only user of CLI11: it parses the command line into the bound fields; running the
// command, help and completion are ours.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>

#include "vek/base/text.hpp"
#include "vek/cmd/command.hpp"

namespace vek::cmd {
namespace {

// Translates the Command tree into CLI11 apps, parses into the fields the options point to, and
// leads the result back to one Command. Execute drives it: buildTree mirrors the tree and records
// which app stands for which command, the parse fills the fields, and the chain of parsed
// sub-commands gives the path to the chosen one. Leftover words are then sorted into positionals
// and refusals before help or the hooks and the driver run. Help text is built from the Command
// records alone, and a refused command line is answered with the path and, where one is near, a
// known word.
struct Tree {
  std::unique_ptr<CLI::App> app;
  std::map<const CLI::App*, const Command*> commands;
  bool help = false;
};

// The form CLI11 expects: long "output" with short "o" gives "-o,--output", and without a short
// name just "--output".
std::string optionNames(const OptionSpec& spec) {
  return spec.Short.empty() ? "--" + spec.Long : "-" + spec.Short + ",--" + spec.Long;
}

// The type held in Target decides how an option is declared; Kind only tells the two list forms
// apart. CLI11 keeps references to the bound fields, so they must live until the parse is over.
void addOptions(CLI::App& app, const FlagSet& options) {
  for (const auto& spec : options) {
    CLI::Option* opt = nullptr;
    if (auto* b = std::get_if<bool*>(&spec.Target)) {
      opt = app.add_flag(optionNames(spec), **b, spec.Help);
    } else if (auto* s = std::get_if<std::string*>(&spec.Target)) {
      opt = app.add_option(optionNames(spec), **s, spec.Help);
      // Any other value then fails the parse itself, before a hook or driver runs.
      if (spec.OnlyChoices) opt->check(CLI::IsMember(spec.Choices));
    } else if (auto* v = std::get_if<std::vector<std::string>*>(&spec.Target)) {
      // Each occurrence takes one value, so a positional after it is not swallowed, and TakeAll
      // overrides the TakeLast default of buildTree, which would keep only the last occurrence.
      opt = app.add_option(optionNames(spec), **v, spec.Help)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      // Given "a,b" and then "c", a StringList holds a, b and c, while a StringArray holds "a,b"
      // and "c".
      if (spec.Kind == OptionKind::StringList) opt->delimiter(',');
    }
    // An empty group hides the option from CLI11's own help only. It is still parsed, and
    // flagLines and the suggestions skip it by its Hidden field.
    if (spec.Hidden && opt != nullptr) opt->group("");
  }
}

void addCommands(Tree& tree, CLI::App& app, const Command& cmd) {
  // Execute finds its way back from a parsed app through this entry. It points into the caller's
  // tree, which must not change or go away meanwhile.
  tree.commands[&app] = &cmd;
  addOptions(app, cmd.Options);
  // At most one sub-command a level, so a parse yields a single chain; none is allowed too, so
  // that a group named alone gets its help instead of a parse error.
  if (!cmd.Commands.empty()) app.require_subcommand(0, 1);
  for (const auto& sub : cmd.Commands) {
    CLI::App* child = app.add_subcommand(sub.Name, sub.Short);
    // Extra positional arguments are accepted and ignored by every driver.
    child->allow_extras();
    addCommands(tree, *child, sub);
  }
}

Tree buildTree(const Command& root) {
  Tree tree;
  tree.app = std::make_unique<CLI::App>(root.Long, root.Name);
  CLI::App& app = *tree.app;
  // Called without a name, this removes CLI11's built-in help flag, which would end the parse by
  // throwing. The flag declared below only sets a bool, which Execute looks at after the parse.
  app.set_help_flag();
  // Lets the last of a repeated option win (--output text --output json gives json) where CLI11
  // would refuse it. It must be set before any option or sub-command is added, since they take
  // their defaults from it.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Must precede add_subcommand: sub-commands inherit it, which makes root options persistent.
  app.fallthrough();
  // Extras are sorted out after the parse: positionals are ignored, unknown options refused.
  app.allow_extras();
  app.add_flag("-h,--help", tree.help, "help for " + root.Name);
  addCommands(tree, app, root);
  return tree;
}

// CLI11's parse(std::vector<std::string>&) takes the arguments last-first (it pops them off
// the back as it consumes them), so the command line is handed over reversed.
std::vector<std::string> reversed(const std::vector<std::string>& args) { return {args.rbegin(), args.rend()}; }

// A default of "false" is left out as the plain state of a flag. A text default of json shows as
// (default "json"), a flag's without quotes.
std::string defaultText(const OptionSpec& spec) {
  if (spec.Default.empty() || spec.Default == "false") return {};
  if (spec.Kind == OptionKind::Bool) return " (default " + spec.Default + ")";
  return fmt::format(" (default \"{}\")", spec.Default);
}

// An empty helpFor leaves out the help row, as the global section needs, since the command's own
// section has it already.
std::string flagLines(const FlagSet& options, const std::string& helpFor) {
  std::vector<std::pair<std::string, std::string>> rows;
  FlagSet listed = options;
  if (!helpFor.empty()) {
    // Only listed, never parsed through this spec (buildTree declares the real -h/--help);
    // a spec must name a target, so it names one that nothing reads.
    static bool dummy = false;
    listed.push_back({"help", "h", OptionKind::Bool, &dummy, "help for " + helpFor, false});
  }
  for (const auto& spec : SortedByName(std::move(listed))) {
    if (spec.Hidden) continue;
    // The six spaces stand in for "  -o, ", so that long names line up whether or not there is a
    // short one.
    std::string left = spec.Short.empty() ? "      --" + spec.Long : "  -" + spec.Short + ", --" + spec.Long;
    if (spec.Kind != OptionKind::Bool) left += " " + ValueName(spec.Kind);
    rows.emplace_back(left, spec.Help + defaultText(spec));
  }
  // The widest left part sets the column at which all the help texts begin.
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& row : rows) out += fmt::format("{:<{}}   {}\n", row.first, width, row.second);
  return out;
}

// Run after the pre-run step, so that both the waiver and the values it filled in count. It
// gathers all missing names into one error instead of stopping at the first.
Result runtimeRequired(const CLI::App& leaf, const Command& cmd) {
  if (cmd.RequiredWaived && cmd.RequiredWaived()) return {};
  std::vector<std::string> missing;
  for (const auto& name : cmd.Required) {
    const CLI::Option* opt = leaf.get_option_no_throw("--" + name);
    if (opt != nullptr && opt->count() > 0) continue;
    // A value the pre-run step took from elsewhere (the environment) counts as given.
    auto spec = std::ranges::find(cmd.Options, name, &OptionSpec::Long);
    // This applies to text options alone; a required flag or list has to be on the command line.
    if (spec != cmd.Options.end())
      if (auto* const* text = std::get_if<std::string*>(&spec->Target); text && *text && !(*text)->empty()) continue;
    missing.push_back(fmt::format("\"{}\"", name));
  }
  if (missing.empty()) return {};
  return std::unexpected(base::Error(fmt::format("required flag(s) {} not set", fmt::join(missing, ", "))));
}

// The known word nearest to `word`: one it starts, or one a few edits away; "" when none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  // One more than the largest distance accepted, because the comparison below is strict. A word of
  // 6 letters allows 2 edits, one of 12 allows 4.
  std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const auto& candidate : known) {
    // A prefix wins at once, even over a closer word seen earlier: "out" gives "output". A single
    // letter is too little to go by and is left to the distance.
    if (word.size() >= 2 && candidate.starts_with(word)) return candidate;
    // Strictly less, so among equally near words the first in the list is kept.
    if (std::size_t d = base::EditDistance(word, candidate); d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

// The commands the words of a command line name, root first, as far as they name any.
std::vector<const Command*> namedPath(const Command& root, const std::vector<std::string>& args) {
  std::vector<const Command*> path{&root};
  for (const auto& arg : args) {
    if (arg.starts_with('-')) continue;
    auto sub = std::ranges::find(path.back()->Commands, arg, &Command::Name);
    if (sub == path.back()->Commands.end()) break;
    path.push_back(&*sub);
  }
  return path;
}

// "vek-installer install": the command line that leads to the last command of `path`.
std::string commandLine(const std::vector<const Command*>& path) {
  std::string line;
  for (const auto* c : path) line += (line.empty() ? "" : " ") + c->Name;
  return line;
}

// A refused command line: the parser's words, the nearest known word if any, and where help is.
base::Error refused(const std::string& what, const std::string& suggestion, const std::vector<const Command*>& path) {
  std::string text = what;
  if (!suggestion.empty()) text += fmt::format("\nDid you mean {}?", suggestion);
  text +=
      fmt::format("\nRun \"{} --help\" for {}.", commandLine(path), path.size() > 1 ? "its options" : "the commands");
  return base::Error(text);
}

}  // namespace

std::string ValueName(OptionKind kind) {
  switch (kind) {
    case OptionKind::Text: return "string";
    case OptionKind::StringList: return "strings";
    case OptionKind::StringArray: return "stringArray";
    // A flag takes no value, so it falls through to the empty name.
    case OptionKind::Bool: break;
  }
  return {};
}

// Takes a copy, so the declared order of the caller's options is kept.
FlagSet SortedByName(FlagSet options) {
  std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a.Long < b.Long; });
  return options;
}

// The pointers lead into the given vector, which must outlive the result and stay unchanged.
std::vector<const Command*> SortedByName(const std::vector<Command>& commands) {
  std::vector<const Command*> sorted;
  for (const auto& c : commands) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  return sorted;
}

// Uses an app of its own that knows only the globals, so commands and their options end up among
// the extras. The bound fields are written here already and again by the later full parse.
void ParseGlobals(const FlagSet& globals, const std::vector<std::string>& args) {
  CLI::App app;
  app.set_help_flag();
  app.allow_extras();
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  addOptions(app, globals);
  try {
    app.parse(reversed(args));
  } catch (const CLI::Error&) {
    // Failures are the full parse's to report.
  }
}

// Expects at least the root in path and describes its last command. One that has both a driver and
// sub-commands gets two usage lines.
std::string HelpText(const std::vector<const Command*>& path) {
  const Command& cmd = *path.back();
  std::vector<std::string> names;
  for (const auto* c : path) names.push_back(c->Name);
  std::string full = fmt::format("{}", fmt::join(names, " "));
  std::string out;
  std::string about = base::TrimSpace(cmd.Long.empty() ? cmd.Short : cmd.Long);
  if (!about.empty()) out += about + "\n\n";
  out += "Usage:\n";
  if (cmd.Run) out += "  " + full + " [flags]\n";
  if (!cmd.Commands.empty()) out += "  " + full + " [command]\n";
  if (!cmd.Example.empty()) {
    out += "\nExamples:\n";
    const std::string example = base::TrimSpace(cmd.Example);
    for (auto line : base::Split(example, '\n')) out += (line.empty() ? "" : "  ") + std::string(line) + "\n";
  }
  if (!cmd.Commands.empty()) {
    std::vector<const Command*> subs = SortedByName(cmd.Commands);
    std::size_t width = 0;
    for (const auto* sub : subs) width = std::max(width, sub->Name.size());
    out += "\nAvailable Commands:\n";
    for (const auto* sub : subs) out += fmt::format("  {:<{}}  {}\n", sub->Name, width, sub->Short);
  }
  out += "\nFlags:\n" + flagLines(cmd.Options, cmd.Name);
  // The root's options are its own flags in its own help, and are listed as global only below it.
  if (path.size() > 1) {
    FlagSet globals = path.front()->Options;
    out += "\nGlobal Flags:\n" + flagLines(globals, "");
  }
  if (!cmd.Commands.empty())
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", full);
  return out;
}

// Returns an error for a refused command line, a failed pre-run step, a missing option or a failed
// driver; each of these skips what follows, the after-run hook included. Exceptions from the hooks
// or the driver are not caught, so an exit request reaches the caller.
Result Execute(const Command& root, const std::vector<std::string>& args, const Hooks& hooks, std::ostream& out) {
  Tree tree = buildTree(root);
  try {
    tree.app->parse(reversed(args));
  } catch (const CLI::ParseError& e) {
    return std::unexpected(refused(e.what(), "", namedPath(root, args)));
  }

  std::vector<const Command*> path{&root};
  const CLI::App* leaf = tree.app.get();
  while (true) {
    // Gives only the sub-commands that were on the command line, at most one here. For "bundle
    // push" the path becomes the root, bundle, push.
    auto parsed = leaf->get_subcommands();
    if (parsed.empty()) break;
    leaf = parsed.front();
    path.push_back(tree.commands.at(leaf));
  }
  const Command& cmd = *path.back();

  std::vector<std::string> positional;
  // Collects what no app recognised, from the sub-commands too. This runs before the help check,
  // so an unknown flag is refused even beside --help.
  for (const auto& extra : tree.app->remaining(true)) {
    // A lone "-" is a positional, not an option.
    if (extra.size() > 1 && extra[0] == '-') {
      std::vector<std::string> known;
      for (const auto* c : {&root, &cmd})
        for (const auto& spec : c->Options)
          if (!spec.Hidden) known.push_back(spec.Long);
      std::string name = extra.substr(extra.find_first_not_of('-'));
      // Drops an attached value before the comparison: "--ouput=json" is looked up as "ouput" and
      // leads to "--output".
      name = name.substr(0, name.find('='));
      std::string near = nearest(name, known);
      return std::unexpected(refused("unknown flag: " + extra, near.empty() ? "" : "--" + near, path));
    }
    // No sub-command was recognised, so the first leftover word was meant as one.
    if (leaf == tree.app.get()) {
      std::vector<std::string> known;
      for (const auto& c : root.Commands) known.push_back(c.Name);
      return std::unexpected(
          refused(fmt::format("unknown command \"{}\" for \"{}\"", extra, root.Name), nearest(extra, known), path));
    }
    positional.push_back(extra);
  }

  // Stands before all the hooks, so asking for help, or naming a group alone, starts no
  // preparation. Below this point Run is known to be set.
  if (tree.help || !cmd.Run) {
    out << HelpText(path);
    out.flush();
    return {};
  }

  if (hooks.Parsed) hooks.Parsed(cmd);
  if (hooks.Init && cmd.Prepared) hooks.Init();
  // Must precede the check of required options, because this step may fill their fields from
  // elsewhere.
  if (cmd.PreRun) {
    if (auto pre = cmd.PreRun(); !pre) return pre;
  }
  if (auto required = runtimeRequired(*leaf, cmd); !required)
    return std::unexpected(refused(required.error().Text(), "", path));
  if (hooks.Chosen) hooks.Chosen(cmd);
  // A driver's error goes back as it is, without the pointer to --help that refused adds for a
  // wrong command line.
  if (auto ran = cmd.Run(positional); !ran) return ran;
  if (hooks.AfterRun) hooks.AfterRun();
  return {};
}

}  // namespace vek::cmd
