#pragma once
// The --set expression language: `a.b=1,list[0]=x,tags={a,b},esc\.aped=x\,y`.
// Values are typed: true/false (any case) booleans, null (any case) null, 0 the integer 0,
// decimal integers not starting with 0 integers, everything else text.

#include <expected>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"
#include "vek/deploy/values.hpp"

namespace vek::deploy {

inline constexpr int kMaxIndex = 65536;
inline constexpr int kMaxNestedNameLevel = 30;

// Parses `expression` into `data` (a table), changing it in place; stops at the first error.
std::expected<void, base::Error> ParseInto(std::string_view expression, Values& data);

// The expression with the value of every assignment whose key path names a secret
// (IsSecretKey, any of its keys) replaced by "***", for the log.
std::string MaskSetExpression(std::string_view expression);

}  // namespace vek::deploy
