// `doctor`: one file for support, with what is inside listed before its path.

#include <ctime>
#include <memory>

#include "vek/actions/support_archive.hpp"
#include "vek/base/logger.hpp"
#include "vek/cmd/root.hpp"

namespace vek::cmd {
namespace {

struct DoctorOptions {
  std::string Output;
};

std::string defaultPath() {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string("/var/tmp/vek-doctor-") + stamp + ".tar.gz";
}

}  // namespace

Command newDoctorCmd(actions::Installer& installer, terminal::UI& ui) {
  auto options = std::make_shared<DoctorOptions>();
  Command cmd{"doctor", "collect a support archive",
              "Collects what support needs in one file of mode 0600, without secrets: the status and the host "
              "checks, the engine's view of the checkpoint, the rendered files and the installer's log, every "
              "known secret removed."};
  cmd.Example = R"(# The support archive, in the current folder
vek-installer doctor

# Into a given file
vek-installer doctor --output /root/vek-support.tar.gz)";
  cmd.Manual =
      "Writes one gzip'd tar of mode 0600 for support: the status and the host checks (as status and check give "
      "them in JSON), host facts, the engine's information and networks, every container's record and last 200 "
      "lines, the installer's log, the cache (masked by key) and the rendered files. Every secret the installer knows "
      "(the tokens, the station secret, the proxy's and the registry's passwords, every value whose key names a "
      "password, token, secret or key) is removed by value wherever it appears, as it is, JSON-escaped, "
      "percent-encoded or in Base64. It takes no lock, so it collects beside a run that hangs. Lists what is inside, "
      "then the file's path (by default "
      "/var/tmp/vek-doctor-TIME.tar.gz; --output names another, which must not exist yet).";
  cmd.Options.push_back({"output", "o", OptionKind::Text, &options->Output, "the archive's path", false,
                         "/var/tmp/vek-doctor-TIME.tar.gz", ValueHint::Files});
  // A host whose engine is down is what support is asked about most: the preparation does not
  // stop at the engine.
  cmd.EngineChecks = false;
  // Nor at the lock of a run that hangs, or a cache that does not read.
  cmd.ReadOnly = true;
  cmd.UnreadableCacheAllowed = true;
  // "-" would be a file of that name in the working folder, not standard output.
  cmd.Validate = [options](const base::Env&) -> Result {
    if (options->Output == "-")
      return std::unexpected(
          base::Error("doctor writes the archive to a file, not to standard output: give --output a path (or none for "
                      "the default)"));
    return {};
  };
  cmd.Run = [&installer, &ui, options](const std::vector<std::string>&) -> Result {
    std::string path = options->Output.empty() ? defaultPath() : options->Output;
    ui.Output("doctorHeading", terminal::WithHeaderStyle());
    ui.Output("");
    auto files = actions::GatherSupportFiles(installer);
    auto written = actions::WriteSupportArchive(path, files, actions::SecretsToRemove(installer));
    if (!written) {
      base::LogError("The support archive cannot be written: {}", written.error().Text());
      return std::unexpected(written.error());
    }
    ui.Output("doctorHolds", terminal::WithInfoStyle());
    for (const auto& name : *written) ui.Output("  %s", name, terminal::WithInfoStyle());
    ui.Output("");
    ui.Output("doctorWritten", path, terminal::WithSuccessStyle());
    base::LogInfo("Support archive written to {} ({} files)", path, written->size());
    return {};
  };
  return cmd;
}

}  // namespace vek::cmd
