#include "vek/cmd/environment.hpp"

namespace vek::cmd {

Environment Environment::New(const base::Env& env) {
  Environment e;
  // The spellings Go's strconv.ParseBool accepts as true; everything else, unset included, is false.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  if (auto value = env.Lookup("VEK_DEBUG"))
    for (const char* word : kTrue)
      if (*value == word) e.Debug = true;
  return e;
}

void Environment::AddFlags(FlagSet& flags) {
  Engine = "docker";
  flags.push_back({"lang", "l", OptionKind::Text, &Lang, "Select your prefered language"});
  flags.push_back({"engine", "e", OptionKind::Text, &Engine, "type of instalation (kubernetes or docker)", false, "docker"});
  flags.push_back({"debug", "", OptionKind::Bool, &Debug, "enable verbose output", false, Debug ? "true" : "false"});
  flags.push_back({"public", "", OptionKind::Bool, &Public, "only for public checkpoints", true});
}

Environment& settings() {
  static Environment instance;
  return instance;
}

}  // namespace vek::cmd
