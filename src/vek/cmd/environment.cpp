/*
 * Binds the global command-line options to the fields of one settings object, so parsing writes
 * directly into it.
 */
#include "vek/cmd/environment.hpp"

#include "vek/translator/translator.hpp"

namespace vek::cmd {

void AddFlags(Environment& env, FlagSet& flags) {
  // Empty unless given: the checkpoint's own engine, recorded at its install, is the default.
  env.Engine.clear();
  // The accepted languages come from the translator's own list, so a language added there is
  // offered here too.
  std::vector<std::string> langs;
  for (const auto& lang : translator::Langs()) langs.push_back(lang.Key);
  flags.push_back(
      {"lang", "l", OptionKind::Text, &env.Lang, "Select your prefered language", false, "", ValueHint::None, langs});
  flags.push_back({"engine",
                   "e",
                   OptionKind::Text,
                   &env.Engine,
                   "the engine the checkpoint runs on: docker (one engine) or swarm",
                   false,
                   "docker",
                   ValueHint::None,
                   {"docker", "swarm"},
                   true});
  // The default shown is the value `env` already holds, so the settings must be filled before this
  // call.
  flags.push_back(
      {"debug", "", OptionKind::Bool, &env.Debug, "enable verbose output", false, env.Debug ? "true" : "false"});
  flags.push_back({"public", "", OptionKind::Bool, &env.Public, "only for public checkpoints", true});
}

// Created at the first call; the reference stays valid for the options bound to it.
Environment& settings() {
  static Environment instance;
  return instance;
}

}  // namespace vek::cmd
