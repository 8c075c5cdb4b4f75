#pragma once
// The proxy as the operator gives it: from the options, the prompts or the environment.

#include <expected>
#include <string>

#include "vek/base/env.hpp"
#include "vek/base/error.hpp"
#include "vek/service/proxy.hpp"
#include "vek/terminal/ui.hpp"

namespace vek::cmd {

// The operator's proxy input, checked with service::CheckProxyURL: mode "env" reads the
// environment, "stdin" takes the options and asks for what is missing (the password without
// echo).
std::expected<service::Proxy, base::Error> ProceedProxyInput(const std::string& proxyInput, const std::string& proxyURL,
                                                             const std::string& proxyUsername,
                                                             const std::string& proxyPassword, terminal::UI& ui,
                                                             const base::Env& env);

}  // namespace vek::cmd
