#pragma once
// Option groups that several commands declare alike: the operator's values (`--values/-f`
// files and `--set` expressions: install, update, export) and the proxy input (install, proxy).

#include <expected>
#include <string>

#include "vek/base/error.hpp"
#include "vek/cmd/command.hpp"
#include "vek/deploy/merge.hpp"

namespace vek::cmd {

// Declares --values/-f and --set on `cmd`, bound to `opts`.
void addValueOptionsFlags(Command& cmd, deploy::Options& opts);

// Declares --proxy-input (default "stdin"), --proxy-url, --proxy-username and --proxy-password.
void addProxyOptionsFlags(Command& cmd, std::string& input, std::string& url, std::string& username,
                          std::string& password);

// The merged values; a failure is logged and shown as the one text the operator reads.
std::expected<deploy::Values, base::Error> mergeOperatorValues(const deploy::Options& opts);

}  // namespace vek::cmd
