#include "vek/cmd/option_groups.hpp"

#include "vek/base/logger.hpp"

namespace vek::cmd {

void addValueOptionsFlags(Command& cmd, deploy::Options& opts) {
  cmd.Options.push_back({"values", "f", OptionKind::StringList, &opts.ValueFiles,
                         "specify values in a YAML file or a URL (can specify multiple)"});
  cmd.Options.push_back({"set", "", OptionKind::StringArray, &opts.Values,
                         "set values on the command line (can specify multiple or separate values with commas: "
                         "key1=val1,key2=val2)"});
}

void addProxyOptionsFlags(Command& cmd, std::string& input, std::string& url, std::string& username,
                          std::string& password) {
  auto& o = cmd.Options;
  o.push_back(
      {"proxy-input", "", OptionKind::Text, &input, "Type of proxy data input. Options are env|stdin", false, "stdin"});
  o.push_back(
      {"proxy-url", "", OptionKind::Text, &url,
       "URL address of the proxy server which you want to use for connect to VEK services such as API or registry "
       "server. The URL format is <scheme>://<host>:<port>"});
  o.push_back({"proxy-username", "", OptionKind::Text, &username, "Proxy username"});
  o.push_back({"proxy-password", "", OptionKind::Text, &password, "Proxy password"});
}

std::expected<deploy::Values, base::Error> mergeOperatorValues(const deploy::Options& opts) {
  auto values = opts.MergeValues();
  if (!values) {
    base::LogError("{}", values.error().Text());
    return std::unexpected(base::Error("Can not apply custom values file. Please check log for more information"));
  }
  return values;
}

}  // namespace vek::cmd
