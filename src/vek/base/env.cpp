/*
 * Copies the process's environment into a sorted map, so later changes made through Env stay in
 * that copy and Entries lists the variables in name order.
 */
#include "vek/base/env.hpp"

#include <cstring>

extern char** environ;

namespace vek::base {

Env Env::FromProcess() {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr) continue;
    // Split at the first equals sign: "A=b=c" gives the name "A" and the value "b=c". For a
    // repeated name emplace keeps the first entry.
    vars.emplace(std::string(*entry, static_cast<std::size_t>(eq - *entry)), std::string(eq + 1));
  }
  return Env(std::move(vars));
}

std::optional<std::string> Env::Lookup(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Env::Entries() const {
  std::vector<std::string> entries;
  entries.reserve(vars_.size());
  for (const auto& [name, value] : vars_) entries.push_back(name + "=" + value);
  return entries;
}

std::string Env::Get(const std::string& name) const { return Lookup(name).value_or(""); }

}  // namespace vek::base
