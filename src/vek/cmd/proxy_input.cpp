/*
 * Builds one service::Proxy either from the environment or from flags completed by prompts, and
 * passes its URL through CheckProxyURL as the last step. The two sources are kept apart: in env
 * mode the flags are not read, and in stdin mode a proxy variable in the environment is an error.
 */
#include "vek/cmd/proxy_input.hpp"

#include "vek/base/text.hpp"

namespace vek::cmd {

std::expected<service::Proxy, base::Error> ProceedProxyInput(const std::string& proxyInput, const std::string& proxyURL,
                                                             const std::string& proxyUsername,
                                                             const std::string& proxyPassword, terminal::UI& ui,
                                                             const base::Env& env) {
  if (proxyInput == "env") {
    auto proxy = service::LoadFromEnv(env);
    if (!proxy) return proxy;
    return service::CheckProxyURL(env.Get("VEK_PROXY_URL"), *proxy);
  }
  if (proxyInput != "stdin") return std::unexpected(base::Error("ERROR wrong selection for proxy input"));

  std::string url = proxyURL;
  if (url.empty()) {
    // A failed read counts as an empty answer, which only the URL does not allow.
    url = ui.Input({"Insert proxy URL:", "info", false}).value_or("");
    if (url.empty()) return std::unexpected(base::Error("proxy url is missing, please provide valid proxy URL"));
  }
  std::string username = proxyUsername;
  if (username.empty()) username = ui.Input({"Insert proxy username:", "info", false}).value_or("");
  std::string password = proxyPassword;
  if (!password.empty()) {
    ui.Output(
        "Using flag --proxy-password via the CLI with password is insecure. If your proxy settings contain password, "
        "use "
        "env variables.",
        terminal::WithWarningStyle());
  } else {
    password = ui.Input({"Insert proxy password:", "info", true}).value_or("");
  }
  ui.Output("");
  // The username loses its surrounding spaces, but the password only one line ending, since a
  // space may belong to it.
  username = base::TrimSpace(username);
  // The newline goes first, so that "abc\r\n" ends as "abc".
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();

  // A failure here is held back until after the environment check, so a conflict is reported
  // before a bad URL.
  auto proxy = service::NewProxy(url, username, password);
  // Checked after the prompts, so the operator has answered them before hearing of the conflict.
  for (const char* name : {"VEK_PROXY_URL", "VEK_PROXY_USERNAME", "VEK_PROXY_PASSWORD"})
    if (env.Lookup(name))
      return std::unexpected(base::NewProxyEnvFound(
          "Proxy env vars",
          "during the processing input from console, remove them manually and try installation again."));
  if (!proxy) return proxy;
  return service::CheckProxyURL(url, *proxy);
}

}  // namespace vek::cmd
