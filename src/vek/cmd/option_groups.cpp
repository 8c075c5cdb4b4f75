/*
 * Declares groups of options that several commands can share, and turns the raw text they collect
 * into checked settings. Each add function stores addresses of the caller's variables in the
 * command, so those variables must live as long as the command does. Wait times and the pull count
 * are taken as text and converted later by resolveWait and resolvePull, which word their own
 * errors.
 */
#include "vek/cmd/option_groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "vek/base/duration.hpp"
#include "vek/base/logger.hpp"
#include "vek/runtime/puller.hpp"

namespace vek::cmd {

// Builds the list of forms once for both the help and the error: text, json and yaml read "text,
// json or yaml", two forms read "text or json", and one stands alone. DataOutput and PreRun are
// assigned, not chained, so a command that needs its own PreRun has to combine the two.
void addOutputFlag(Command& cmd, std::string& output, const std::vector<std::string>& forms) {
  std::string listed;
  for (std::size_t i = 0; i < forms.size(); ++i)
    listed += (i == 0 ? "" : i + 1 == forms.size() ? " or " : ", ") + forms[i];
  cmd.Options.push_back({"output", "o", OptionKind::Text, &output, "the form of the result: " + listed, false, "text",
                         ValueHint::None, forms});
  // Any form but text is data for a program: it alone goes to standard output.
  cmd.DataOutput = [&output] { return output != "text"; };
  // forms and listed are captured by copy because the hook runs after this function has returned;
  // output is captured by reference so that the value given on the command line is seen.
  cmd.PreRun = [&output, forms, listed]() -> Result {
    if (std::ranges::find(forms, output) == forms.end())
      return std::unexpected(base::Error("--output takes " + listed + ", not \"" + output + "\""));
    return {};
  };
}

void addValueOptionsFlags(Command& cmd, deploy::Options& opts) {
  cmd.Options.push_back({"values", "f", OptionKind::StringList, &opts.ValueFiles,
                         "specify values in a YAML file or a URL (can specify multiple)", false, "", ValueHint::Files});
  // An array and not a list: a --set expression uses commas itself, as in key1=val1,key2=val2, and
  // has to arrive whole.
  cmd.Options.push_back({"set", "", OptionKind::StringArray, &opts.Values,
                         "set values on the command line (can specify multiple or separate values with commas: "
                         "key1=val1,key2=val2)"});
  cmd.Options.push_back({"set-from", "", OptionKind::StringList, &opts.SetFiles,
                         "set values from a file of --set expressions, one a line (keeps values with a secret off "
                         "the command line; can specify multiple)",
                         false, "", ValueHint::Files});
}

void addWaitOptionsFlags(Command& cmd, WaitInput& input) {
  cmd.Options.push_back({"wait-timeout", "", OptionKind::Text, &input.Timeout,
                         "how long to wait for the services to run and be healthy, such as 3m or 180 (seconds; "
                         "default 3m, or VEK_WAIT_TIMEOUT); 0 looks once"});
  cmd.Options.push_back({"settle", "", OptionKind::Text, &input.Settle,
                         "how long a service must stay up without a restart, such as 10s or 10 (seconds; default "
                         "10s, or VEK_WAIT_SETTLE)"});
  // A check set earlier is kept and runs first, and its error is returned unchanged. The durations
  // are resolved here only to refuse bad text early; the result is dropped, so the command calls
  // resolveWait again for the values.
  auto checked = std::move(cmd.Validate);
  cmd.Validate = [checked, &input](const base::Env& env) -> Result {
    if (checked) {
      if (auto valid = checked(env); !valid) return valid;
    }
    if (auto wait = resolveWait(input, env); !wait) return std::unexpected(wait.error());
    return {};
  };
}

// For each of the two times the option wins over the environment variable, and with neither the
// default in WaitOptions stays. The first text that is no duration ends the reading with an error
// that names where it came from, the option or the variable.
std::expected<actions::WaitOptions, base::Error> resolveWait(const WaitInput& input, const base::Env& env) {
  actions::WaitOptions wait;
  auto read = [&env](const std::string& given, const char* option, const char* variable,
                     std::chrono::seconds& into) -> std::expected<void, base::Error> {
    std::string text = given.empty() ? env.Get(variable) : given;
    if (text.empty()) return {};
    // A plain number is seconds, as compose's own --wait-timeout takes it.
    bool plain = text.find_first_not_of("0123456789.") == std::string::npos;
    auto parsed = base::ParseDuration(plain ? text + "s" : text);
    // A negative duration parses well and is refused by its count, so the message then has no
    // parser reason to add.
    if (!parsed || parsed->count() < 0)
      return std::unexpected(base::Error(fmt::format("{} \"{}\" is not a duration such as 90, 90s or 3m{}",
                                                     given.empty() ? variable : option, text,
                                                     parsed ? "" : ": " + parsed.error().Text())));
    // Rounds up to whole seconds: "0.5" becomes 1 second and not 0, which for --wait-timeout would
    // mean looking just once. A given 0 stays 0.
    into = std::chrono::ceil<std::chrono::seconds>(*parsed);
    return {};
  };
  if (auto timeout = read(input.Timeout, "--wait-timeout", "VEK_WAIT_TIMEOUT", wait.Limit); !timeout)
    return std::unexpected(timeout.error());
  if (auto settle = read(input.Settle, "--settle", "VEK_WAIT_SETTLE", wait.Settle); !settle)
    return std::unexpected(settle.error());
  return wait;
}

// The "3" is the default shown to the user; the number used when the option is left empty comes
// from PullOptions in resolvePull, so change the two together.
void addPullOptionsFlags(Command& cmd, PullInput& input) {
  cmd.Options.push_back({"parallel", "", OptionKind::Text, &input.Parallel,
                         fmt::format("how many images are pulled at a time (1 to {})", runtime::kMaxPullWorkers), false,
                         "3"});
}

// Declares --trusted-key as well, so a command that calls this must not also call
// addTrustedKeyFlag, or the option would be declared twice.
void addBundleOptionFlag(Command& cmd, std::string& folder, std::vector<std::string>& trustedKeys, bool& allowOlder) {
  cmd.Options.push_back({"bundle", "", OptionKind::Text, &folder,
                         "take the images from this bundle (made by bundle create), checked against its manifest, "
                         "and never contact a registry",
                         false, "", ValueHint::Folders});
  addTrustedKeyFlag(cmd, trustedKeys);
  cmd.Options.push_back({"allow-older-bundle", "", OptionKind::Bool, &allowOlder,
                         "take a bundle signed before the one this host last loaded (going back on purpose)"});
}

void addTrustedKeyFlag(Command& cmd, std::vector<std::string>& trustedKeys) {
  cmd.Options.push_back({"trusted-key", "", OptionKind::StringArray, &trustedKeys,
                         "a minisign public key the bundle's manifest may be signed by (beside the files of the "
                         "configuration folder's trusted-keys/); with any trusted key, only a bundle signed by one "
                         "is taken",
                         false, "", ValueHint::Files});
}

// An empty text gives the default number of workers. Otherwise the whole text must be a number in
// range: "4x" fails because parsing stops before its end, "+4" because from_chars takes no plus
// sign, "0" by the lower bound, and a number too big for an int by ec.
std::expected<int, base::Error> resolvePull(const PullInput& input) {
  if (input.Parallel.empty()) return runtime::PullOptions{}.Workers;
  int n = 0;
  auto [end, ec] = std::from_chars(input.Parallel.data(), input.Parallel.data() + input.Parallel.size(), n);
  if (ec != std::errc() || end != input.Parallel.data() + input.Parallel.size() || n < 1 ||
      n > runtime::kMaxPullWorkers)
    return std::unexpected(base::Error(
        fmt::format("--parallel \"{}\" is not a whole number from 1 to {}", input.Parallel, runtime::kMaxPullWorkers)));
  return n;
}

void addProxyOptionsFlags(Command& cmd, std::string& input, std::string& url, std::string& username,
                          std::string& password) {
  auto& o = cmd.Options;
  o.push_back({"proxy-input",
               "",
               OptionKind::Text,
               &input,
               "Type of proxy data input. Options are env|stdin",
               false,
               "stdin",
               ValueHint::None,
               {"env", "stdin"}});
  o.push_back(
      {"proxy-url", "", OptionKind::Text, &url,
       "URL address of the proxy server which you want to use for connect to VEK services such as API or registry "
       "server. The URL format is <scheme>://<host>:<port>"});
  o.push_back({"proxy-username", "", OptionKind::Text, &username, "Proxy username"});
  o.push_back({"proxy-password", "", OptionKind::Text, &password, "Proxy password"});
}

// The detailed cause goes to the log, and the caller gets a short error that points there.
std::expected<deploy::Values, base::Error> mergeOperatorValues(const deploy::Options& opts) {
  auto values = opts.MergeValues();
  if (!values) {
    base::LogError("{}", values.error().Text());
    return std::unexpected(base::Error("Can not apply custom values file. Please check log for more information"));
  }
  return values;
}

}  // namespace vek::cmd
