// Shell completion scripts generated from the command tree.

#include <fmt/format.h>

#include "vek/cmd/command.hpp"

namespace vek::cmd {
namespace {

// Each word goes in with a leading space, so the result can be appended straight to another list;
// it is empty when no option is visible. A spec with Long "output" and Short "o" gives " --output
// -o".
std::string flagWords(const FlagSet& options) {
  std::string words;
  for (const auto& spec : options) {
    if (spec.Hidden) continue;
    words += " --" + spec.Long;
    if (!spec.Short.empty()) words += " -" + spec.Short;
  }
  return words;
}

// Every command path ("", "install", "update kerberos", ...) with the words offered after it;
// after "help", the commands it explains.
void collect(const Command& cmd, const std::string& path, const std::string& globals,
             std::vector<std::pair<std::string, std::string>>& out, const Command& root) {
  // For the root, `globals` is empty, since its own options are the global ones and would
  // otherwise be listed twice.
  std::string words = globals + flagWords(cmd.Options) + " --help -h";
  for (const auto& sub : cmd.Commands) words += " " + sub.Name;
  // Only the top-level "help" qualifies: deeper paths hold their parents' names too and never
  // equal the bare word.
  if (path == "help")
    for (const auto& topic : root.Commands) words += " " + topic.Name;
  out.emplace_back(path, words);
  // Below the root, the root's own options are the global ones.
  const std::string& inherited = path.empty() ? flagWords(cmd.Options) : globals;
  // A command's entry comes before those of its sub-commands. Names are joined with one space, the
  // same form the scripts rebuild from the typed words, so the two must stay alike.
  for (const auto& sub : cmd.Commands)
    collect(sub, path.empty() ? sub.Name : path + " " + sub.Name, inherited, out, root);
}

enum class Shell { Bash, Zsh };

// What is offered as a value: after an option with a few known values those, after one that
// takes a file or a folder the file names. `case` arms on "PATH|OPTION" (any path for the
// global options).
void valueArms(const Command& cmd, const std::string& path, bool global, Shell shell, std::string& out) {
  // The bar is inside quotes because a bare one would separate two patterns, while `*` stays
  // outside them to remain a wildcard. For --output/-o of "export" the arm reads
  // "export""|--output"|"export""|-o", and for a global --lang/-l it reads *"|--lang"|*"|-l".
  for (const auto& spec : cmd.Options) {
    // Without a hint or choices there is no arm, and the script goes on to the ordinary words of
    // the path.
    if (spec.Hidden || (spec.Hint == ValueHint::None && spec.Choices.empty())) continue;
    std::string on = global ? "*" : "\"" + path + "\"";
    std::string arm = on + "\"|--" + spec.Long + "\"";
    if (!spec.Short.empty()) arm += "|" + on + "\"|-" + spec.Short + "\"";
    std::string offer;
    std::string choices;
    for (const auto& c : spec.Choices) choices += (choices.empty() ? "" : " ") + c;
    // A file or folder hint wins over choices, which are used only when the hint is neither.
    if (shell == Shell::Bash)
      offer = spec.Hint == ValueHint::Files     ? "COMPREPLY=($(compgen -f -- \"$cur\"))"
              : spec.Hint == ValueHint::Folders ? "COMPREPLY=($(compgen -d -- \"$cur\"))"
                                                : "COMPREPLY=($(compgen -W \"" + choices + "\" -- \"$cur\"))";
    else
      offer = spec.Hint == ValueHint::Files     ? "_files"
              : spec.Hint == ValueHint::Folders ? "_files -/"
                                                : "offered=(" + choices + "); compadd -a offered";
    // The `return` ends the completion function here, so the words of the command path are not
    // offered beside the values.
    out += fmt::format("    {}) {}; return ;;\n", arm, offer);
  }
}

// The root's arms come first, and `case` takes the first match: a global option's `*` arm
// therefore wins over a sub-command's arm for the same spelling.
void collectValues(const Command& cmd, const std::string& path, Shell shell, std::string& out) {
  valueArms(cmd, path, path.empty(), shell, out);
  for (const auto& sub : cmd.Commands) collectValues(sub, path.empty() ? sub.Name : path + " " + sub.Name, shell, out);
}

using PathWords = std::vector<std::pair<std::string, std::string>>;

// The empty path marks the root, whose entry is first in the list.
PathWords pathWords(const Command& root) {
  PathWords paths;
  collect(root, "", "", paths, root);
  return paths;
}

// The `case` arms that accept a known command path (the root's own path excluded).
std::string knownPaths(const PathWords& paths) {
  // These arms are empty on purpose: a match leaves the `case` and the script adopts the candidate
  // as its path, while any other word meets `*) continue` and is passed over. After "update", the
  // word "kerberos" makes "update kerberos", which is accepted if listed; an option's value such
  // as "json" makes "update json", which is not, and the path stays "update".
  std::string known;
  for (const auto& [path, words] : paths)
    if (!path.empty()) known += fmt::format("      \"{}\") ;;\n", path);
  return known;
}

// Fills the bash template with three sets of `case` arms built from the same command tree, so the
// paths recognised and the paths with words cannot differ.
std::string bashScript(const Command& root, const std::string& program) {
  PathWords paths = pathWords(root);
  std::string table;
  for (const auto& [path, words] : paths) table += fmt::format("    \"{}\") words=\"{}\" ;;\n", path, words);
  std::string values;
  collectValues(root, "", Shell::Bash, values);
  std::string fn = "__" + program;
  // Only the function's name is changed, "vek-installer" becoming "__vek_installer"; `complete`
  // still registers it for the program's real name.
  for (char& c : fn)
    if (c == '-' || c == '.' || c == '/') c = '_';
  // Doubled braces come out as single ones, and the numbered fields follow the argument list, not
  // their order in the script. The value arms {4} have to stand before the table {3}, as they
  // return early. Each generated arm ends with a newline, so the text after a field starts a fresh
  // line. `-o default` falls back to file names when nothing matches.
  return fmt::format(R"(# bash completion for {0}
{1}() {{
  local cur prev path="" word words i candidate
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  # The command path is made of the words before the cursor that name sub-commands.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${{COMP_WORDS[i]}}"
    [[ "$word" == -* ]] && continue
    candidate="${{path:+$path }}$word"
    case "$candidate" in
{2}      *) continue ;;
    esac
    path="$candidate"
  done
  # The value of an option that takes one of a few, or a file or folder name.
  case "$path|$prev" in
{4}  esac
  case "$path" in
{3}    *) words="" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F {1} {0}
)",
                     program, fn, knownPaths(paths), table, values);
}

// Native zsh: autoloaded from an fpath folder (#compdef) it completes at once; sourced, it
// registers itself with compdef.
std::string zshScript(const Command& root, const std::string& program) {
  PathWords paths = pathWords(root);
  std::string table;
  // The words are left unquoted so that zsh splits them into the elements of the array `offered`.
  for (const auto& [path, words] : paths) table += fmt::format("    \"{}\") offered=({}) ;;\n", path, words);
  std::string values;
  collectValues(root, "", Shell::Zsh, values);
  std::string fn = "_" + program;
  // The loop starts at 2 where bash starts at 1, because zsh counts `words` from 1 and the first
  // is the program itself. The table needs no default arm: `cmdpath` is either empty or a path
  // accepted from {2}, and both have an entry.
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
{1}() {{
  # Not "path": zsh ties that name to PATH.
  local cmdpath="" word candidate i
  local -a offered
  # The command path is made of the words before the cursor that name sub-commands.
  for ((i = 2; i < CURRENT; i++)); do
    word="${{words[i]}}"
    [[ "$word" == -* ]] && continue
    candidate="${{cmdpath:+$cmdpath }}$word"
    case "$candidate" in
{2}      *) continue ;;
    esac
    cmdpath="$candidate"
  done
  # The value of an option that takes one of a few, or a file or folder name.
  case "$cmdpath|${{words[CURRENT-1]}}" in
{4}  esac
  case "$cmdpath" in
{3}  esac
  # Nothing offered matches (a value being typed): complete file names.
  compadd -a offered || _files
}}
if [[ "${{funcstack[1]}}" == "{1}" ]]; then
  {1} "$@"
else
  compdef {1} {0}
fi
)",
                     program, fn, knownPaths(paths), table, values);
}

}  // namespace

// The shell's name must match exactly, in lower case; any other value, the empty one included,
// gives an error and no script.
std::expected<std::string, base::Error> CompletionScript(const Command& root, const std::string& shell,
                                                         const std::string& program) {
  if (shell == "bash") return bashScript(root, program);
  if (shell == "zsh") return zshScript(root, program);
  return std::unexpected(base::Error(fmt::format("unsupported shell type \"{}\"", shell)));
}

}  // namespace vek::cmd
