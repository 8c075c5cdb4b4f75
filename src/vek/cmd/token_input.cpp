/*
 * Settles one token from three sources: `-` asks for a line, an empty token takes the variable,
 * and other text stays untouched.
 */
#include "vek/cmd/token_input.hpp"

#include "vek/base/text.hpp"

namespace vek::cmd {

Result ResolveToken(std::string& token, terminal::UI& ui, base::Env& env) {
  std::string fromEnv = base::TrimSpace(env.Get(kTokenVariable));
  // Removed before the prompt, so a failed read leaves it gone too.
  env.Unset(kTokenVariable);
  if (token == "-") {
    auto line = ui.Input({"Insert one-time token:", "info", true});
    if (!line) return std::unexpected(line.error());
    token = base::TrimSpace(*line);
    if (token.empty()) return std::unexpected(base::Error("--token -: no token was read from standard input"));
    return {};
  }
  if (token.empty()) token = fromEnv;
  return {};
}

}  // namespace vek::cmd
