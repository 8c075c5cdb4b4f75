#include "vek/actions/environment.hpp"

namespace vek::actions {

Environment Environment::New(const base::Env& env) {
  Environment e;
  // The spellings Go's strconv.ParseBool accepts as true; everything else, unset included, is false.
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  if (auto value = env.Lookup("VEK_DEBUG"))
    for (const char* word : kTrue)
      if (*value == word) e.Debug = true;
  return e;
}

}  // namespace vek::actions
