#pragma once
// Whether a host is ready for a checkpoint, each check passed, warned about or failed with its
// remedy: the kernel and cgroups, the engine and compose, cores and memory, the room for the
// images, the clock against the service's, name resolution, TCP and TLS to each endpoint
// (directly or through the proxy), the registry login, daemon.json, the subnet and, for a
// public checkpoint, its ports. `check` shows them all; `install` runs them before the
// enrolment and stops on a failure.

#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/arg.hpp"

namespace vek::actions {

enum class Verdict { Pass, Warn, Fail };
const char* VerdictName(Verdict verdict);  // "pass", "warn", "fail"

// A text of the catalogue with its values.
struct Message {
  std::string Key;
  std::vector<base::Arg> Args;
};

struct CheckResult {
  std::string Name;  // "kernel", "engine", ... (the catalogue key "check" + Name, capitalised, is its title)
  Verdict Outcome = Verdict::Pass;
  Message Detail;  // what was found
  Message Remedy;  // what to do; empty key when nothing is to be done
};

struct CheckInputs {
  std::string Subnet;  // the checkpoint's subnet, when one is set
  bool Public = false;
  bool ForInstall = false;       // install probes the endpoints and the login itself, and weighs the images later
  bool WithoutRegistry = false;  // the images come from a bundle: the registry is not looked at
};

std::vector<CheckResult> RunHostChecks(Installer& installer, const CheckInputs& inputs);

// True when no check failed.
bool Ready(const std::vector<CheckResult>& results);

// The documented JSON shape (schema "vek-installer/check/v1"), texts in English.
std::string ChecksJSON(const std::vector<CheckResult>& results);

// Whether two IPv4 CIDRs share an address ("10.0.0.0/8" and "10.1.2.0/24" do); false when
// either is not an IPv4 CIDR.
bool SubnetsOverlap(const std::string& a, const std::string& b);

}  // namespace vek::actions
