/*
 * Turns the held value into text by visiting the variant with one overload per alternative, so a
 * type added to Value without an overload here fails to compile.
 */
#include "vek/base/arg.hpp"

#include "vek/base/text.hpp"

namespace vek::base {

std::string Arg::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace vek::base
