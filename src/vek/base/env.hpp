#pragma once
// The process environment, read once at start and passed down as a value.

#include <map>
#include <optional>
#include <string>
#include <vector>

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
  void Unset(const std::string& name) { vars_.erase(name); }
  // "NAME=value" for every variable, as a child process's environment.
  std::vector<std::string> Entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace vek::base
