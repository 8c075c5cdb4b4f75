#pragma once
// printf-style formatting of messages: %s, %v, %d, %q (and %f with a precision) take the next
// argument; %% is a per-cent sign. A verb without a matching argument, an unknown verb and a
// lone per-cent sign are written as they stand: error texts are passed as messages too, and
// formatting never reads beyond the arguments given. Arguments left over are ignored.

#include <span>
#include <string>
#include <string_view>

#include "vek/base/arg.hpp"

namespace vek::base {

std::string Sprintf(std::string_view format, std::span<const Arg> args);

}  // namespace vek::base
