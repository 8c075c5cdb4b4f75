/*
 * Declares the values flags on a command and later merges what they collected. Call
 * addValueOptionsFlags before the command line is parsed and mergeOperatorValues after it, with
 * the same options object.
 */
#include "vek/cmd/value_options.hpp"

#include "vek/base/logger.hpp"

namespace vek::cmd {

void addValueOptionsFlags(Command& cmd, deploy::Options& opts) {
  // The option keeps a pointer into opts, so opts must outlive cmd.
  cmd.Options.push_back({"values", "f", OptionKind::StringList, &opts.ValueFiles,
                         "specify values in a YAML file or a URL (can specify multiple)"});
  cmd.Options.push_back({"set", "", OptionKind::StringArray, &opts.Values,
                         "set values on the command line (can specify multiple or separate values with commas: "
                         "key1=val1,key2=val2)"});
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
