// Shell completion scripts generated from the command tree.

#include <fmt/format.h>

#include "vek/cmd/command.hpp"

namespace vek::cmd {
namespace {

std::string flagWords(const FlagSet& options) {
  std::string words;
  for (const auto& spec : options) {
    if (spec.Hidden) continue;
    words += " --" + spec.Long;
    if (!spec.Short.empty()) words += " -" + spec.Short;
  }
  return words;
}

// Every command path ("", "install", "update kerberos", ...) with the words offered after it.
void collect(const Command& cmd, const std::string& path, const std::string& globals,
             std::vector<std::pair<std::string, std::string>>& out) {
  std::string words = globals + flagWords(cmd.Options) + " --help -h";
  for (const auto& sub : cmd.Commands) words += " " + sub.Name;
  out.emplace_back(path, words);
  for (const auto& sub : cmd.Commands) collect(sub, path.empty() ? sub.Name : path + " " + sub.Name, globals, out);
}

std::string bashScript(const Command& root, const std::string& program) {
  std::vector<std::pair<std::string, std::string>> paths;
  collect(root, "", flagWords(root.Options), paths);
  std::string known, table;
  for (const auto& [path, words] : paths) {
    if (!path.empty()) known += fmt::format("      \"{}\") ;;\n", path);
    table += fmt::format("    \"{}\") words=\"{}\" ;;\n", path, words);
  }
  std::string fn = "__" + program;
  for (char& c : fn)
    if (c == '-' || c == '.' || c == '/') c = '_';
  return fmt::format(R"(# bash completion for {0}
{1}() {{
  local cur path="" word words i candidate
  cur="${{COMP_WORDS[COMP_CWORD]}}"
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
  case "$path" in
{3}    *) words="" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F {1} {0}
)",
                     program, fn, known, table);
}

}  // namespace

std::expected<std::string, base::Error> CompletionScript(const Command& root, const std::string& shell,
                                                         const std::string& program) {
  if (shell == "bash") return bashScript(root, program);
  if (shell == "zsh")
    return "#compdef " + program + "\nautoload -U +X bashcompinit && bashcompinit\n" + bashScript(root, program);
  return std::unexpected(base::Error(fmt::format("unsupported shell type \"{}\"", shell)));
}

}  // namespace vek::cmd
