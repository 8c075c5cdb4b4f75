#pragma once
// The operator's values as the commands that take them (install, update, export) declare and
// read them: `--values/-f` files and `--set` expressions.

#include <expected>

#include "vek/base/error.hpp"
#include "vek/cmd/command.hpp"
#include "vek/deploy/merge.hpp"

namespace vek::cmd {

// Declares --values/-f and --set on `cmd`, bound to `opts`.
void addValueOptionsFlags(Command& cmd, deploy::Options& opts);

// The merged values; a failure is logged and shown as the one text the operator reads.
std::expected<deploy::Values, base::Error> mergeOperatorValues(const deploy::Options& opts);

}  // namespace vek::cmd
