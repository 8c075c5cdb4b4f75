#pragma once
// The process environment, read once at start and passed down as a value.

#include <map>
#include <optional>
#include <string>

namespace vek::base {

class Env {
 public:
  Env() = default;
  explicit Env(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  static Env FromProcess();

  // The variable's value when it is set (also when empty).
  std::optional<std::string> Lookup(const std::string& name) const;
  // The variable's value, or "" when unset.
  std::string Get(const std::string& name) const;
  void Set(const std::string& name, std::string value) { vars_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace vek::base
