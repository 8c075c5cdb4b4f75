#pragma once
// Option groups that several commands declare alike: the result's form (`--output`: status,
// check), the operator's values (`--values/-f`
// files and `--set` expressions: install, update, export) and the proxy input (install, proxy).

#include <expected>
#include <string>
#include <vector>

#include "vek/actions/service_wait.hpp"
#include "vek/base/env.hpp"
#include "vek/base/error.hpp"
#include "vek/cmd/command.hpp"
#include "vek/deploy/merge.hpp"

namespace vek::cmd {

// Declares --output/-o (text or json, default text) for a command a script may read (status,
// check): json makes it a DataOutput run, and any other value is refused before the driver.
// `output` must live as long as `cmd`.
void addOutputFlag(Command& cmd, std::string& output, const std::vector<std::string>& forms = {"text", "json"});

// Declares --values/-f and --set on `cmd`, bound to `opts`.
void addValueOptionsFlags(Command& cmd, deploy::Options& opts);

// Declares --proxy-input (default "stdin"), --proxy-url, --proxy-username and --proxy-password.
void addProxyOptionsFlags(Command& cmd, std::string& input, std::string& url, std::string& username,
                          std::string& password);

// --wait-timeout and --settle as typed (durations such as "3m", "10s"); empty: from
// VEK_WAIT_TIMEOUT and VEK_WAIT_SETTLE, else 3 minutes and 10 seconds.
struct WaitInput {
  std::string Timeout;
  std::string Settle;
};

// Declares --wait-timeout and --settle (install, update, start, proxy, rollback, update kerberos).
void addWaitOptionsFlags(Command& cmd, WaitInput& input);

// The wait the options ask for; a duration that does not read is an error naming the option.
std::expected<actions::WaitOptions, base::Error> resolveWait(const WaitInput& input, const base::Env& env);

// --parallel as typed; empty: 3 pulls at a time.
struct PullInput {
  std::string Parallel;
};

// Declares --parallel (install, update, rollback).
void addPullOptionsFlags(Command& cmd, PullInput& input);

// --bundle FOLDER: the images from a bundle made by `bundle create`, never from a registry
// (install and update); --trusted-key FILE (repeatable): a minisign public key its manifest may
// be signed by, beside those of the configuration folder's trusted-keys/.
void addBundleOptionFlag(Command& cmd, std::string& folder, std::vector<std::string>& trustedKeys, bool& allowOlder);
// --trusted-key FILE alone (bundle verify).
void addTrustedKeyFlag(Command& cmd, std::vector<std::string>& trustedKeys);

// How many images are pulled at a time; anything but a whole number from 1 to 16 is an error.
std::expected<int, base::Error> resolvePull(const PullInput& input);

// The merged values; a failure is logged and shown as the one text the operator reads.
std::expected<deploy::Values, base::Error> mergeOperatorValues(const deploy::Options& opts);

}  // namespace vek::cmd
