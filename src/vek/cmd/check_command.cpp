// `check`: whether this host is ready for a checkpoint, before a one-time token is spent on
// it. Runs without the preparation's engine checks, so that a stopped engine is one failed
// check among the others rather than the end of the run.

#include <memory>

#include "vek/actions/host_check.hpp"
#include "vek/base/exit.hpp"
#include "vek/cmd/environment.hpp"
#include "vek/cmd/host_checks.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/root.hpp"

namespace vek::cmd {
namespace {

// Gathers the inputs of a readiness check, runs it and reports it as text or JSON. The parser
// fills a shared CheckOptions; the driver completes it from the cache (the proxy, and the subnet
// of an earlier install) and hands the whole to RunHostChecks. The results go out in one of the
// two forms before the verdict is turned into the exit status, so a failing host still gets its
// full report.
struct CheckOptions {
  std::string Output = "text";
  std::string Subnet;
  std::string Bundle;  // the images come from it: the registry is not looked at
};

}  // namespace

// Only declares the command. The driver keeps references to installer and ui, which must therefore
// outlive it.
Command newCheckCmd(actions::Installer& installer, terminal::UI& ui) {
  // Held by the driver's lambda too, which keeps the fields that the options point to alive after
  // this function returns.
  auto options = std::make_shared<CheckOptions>();
  Command cmd{"check", "check whether this host is ready for a checkpoint",
              "Checks this host before a one-time token is spent on it: the kernel, the engine, compose, cores "
              "and memory, the room for the images, the clock, names, the registry's login and the service's "
              "reach (through the proxy when one is given), each passed, warned about or failed with its "
              "remedy. Exit status 1 when a check fails."};
  cmd.Example = R"(# Is this host ready for a checkpoint?
vek-installer check

# With the network the checkpoint will use, the answer as JSON for a script
vek-installer check --subnet 10.40.0.0/24 --output json

# A host that takes its images from an offline bundle, checked without the registry
vek-installer check --bundle /srv/vek-bundle)";
  cmd.Manual =
      "Checks whether this host is ready for a checkpoint, each check passed, warned about or failed with its "
      "remedy: the kernel and cgroup version, the engine and its API version, compose v2, cores and memory, the free "
      "space of the engine's data root against the images still to pull, the clock against the service's, name "
      "resolution and TCP and TLS to each endpoint (directly or through the proxy in force), the registry login, "
      "daemon.json, the subnet given with --subnet against the host's routes and the engine's networks and, with "
      "--public, ports 80 and 443. With --bundle, for a host that takes its images from an offline bundle, the "
      "registry is "
      "not looked at. Exit status 0 when no check failed, 1 otherwise. install runs the same checks "
      "before the enrolment and stops on a failure. With --output json the results as a JSON document (schema "
      "\"vek-installer/check/v1\") on standard output, every other line on standard error.";
  addOutputFlag(cmd, options->Output);
  cmd.Options.push_back({"subnet", "", OptionKind::Text, &options->Subnet,
                         "the subnet the checkpoint's network is to have (checked against routes and networks)"});
  cmd.Options.push_back({"bundle", "", OptionKind::Text, &options->Bundle,
                         "the offline bundle the install is to take its images from: the registry is not looked at",
                         false, "", ValueHint::Folders});
  // The preparation without its engine checks: the engine is one of the checks here.
  cmd.EngineChecks = false;
  cmd.ReadOnly = true;
  // Words left over on the command line are handed in but not looked at.
  cmd.Run = [&installer, &ui, options](const std::vector<std::string>&) -> Result {
    // Must come before the checks, so that the installer already has the recorded proxy when they
    // try the network.
    if (auto proxy = installer.Cache->Get().Proxy) installer.UseProxy(proxy);
    std::string subnet = options->Subnet;
    if (auto journal = installer.Cache->Get().Install; subnet.empty() && journal) subnet = journal->Subnet;
    // The checks learn only whether a bundle was named, not its path, so the folder itself is not
    // examined through this call.
    auto results = actions::RunHostChecks(installer, {subnet, settings().IsPublic(), false, !options->Bundle.empty()});
    if (options->Output == "json") {
      ui.DataOut() << actions::ChecksJSON(results) << '\n';
      ui.DataOut().flush();
    } else {
      ui.Output("checkHeading", terminal::WithHeaderStyle());
      ui.Output("");
      PrintHostChecks(ui, results, false);
      ui.Output("");
      // Only failures count against the host: two failed checks and one warning give 2, and
      // warnings alone still end in the ready line.
      int failed = 0;
      for (const auto& r : results) failed += r.Outcome == actions::Verdict::Fail ? 1 : 0;
      if (failed == 0)
        ui.Output("checkReady", terminal::WithSuccessStyle());
      else
        ui.Output("checkNotReady", failed, terminal::WithErrorStyle());
    }
    // Comes after either form of output, so a script gets its JSON along with the status 1. It is
    // thrown rather than returned: Execute catches nothing around the driver, so the exit request
    // passes through it and the after-run hook does not run.
    if (!actions::Ready(results)) throw base::Exit{1};
    return {};
  };
  return cmd;
}

}  // namespace vek::cmd
