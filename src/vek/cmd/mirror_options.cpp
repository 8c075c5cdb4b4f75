/*
 * Adds the mirror options to a command and, when it runs, turns them into image pins. The first
 * function records where the option values go and refuses combinations that clash; the second
 * opens the mirror, switches the installer to it and returns the values to deploy. An empty To
 * means no mirror throughout.
 */
#include "vek/cmd/mirror_options.hpp"

#include "vek/actions/mirror_source.hpp"
#include "vek/deploy/merge.hpp"

namespace vek::cmd {

void addMirrorOptionFlags(Command& cmd, MirrorInput& input, const std::string& bundleFolder) {
  cmd.Options.push_back({"mirror", "", OptionKind::Text, &input.To,
                         "take the images from a site's mirror, HOST[:PORT]/PREFIX (as bundle push filled it), each "
                         "pinned by the digest its signed bundle manifest lists"});
  cmd.Options.push_back({"mirror-manifest", "", OptionKind::Text, &input.ManifestFile,
                         "with --mirror: the bundle manifest to take (and FILE.minisig beside it) instead of the "
                         "mirror's",
                         false, "", ValueHint::Files});
  // The earlier check is kept and runs last, once the mirror's own rules hold. The lambda refers
  // to input and bundleFolder, so both must outlive cmd.
  auto validate = cmd.Validate;
  cmd.Validate = [&input, &bundleFolder, validate](const base::Env& env) -> Result {
    if (!input.ManifestFile.empty() && input.To.empty())
      return std::unexpected(base::Error("--mirror-manifest goes with --mirror"));
    if (!input.To.empty() && !bundleFolder.empty())
      return std::unexpected(base::Error("--mirror and --bundle are two sources of the images: give one"));
    return validate ? validate(env) : Result{};
  };
}

std::expected<deploy::Values, base::Error> applyMirror(actions::Installer& installer, const MirrorInput& input,
                                                       const deploy::Values& station, const deploy::Values& values,
                                                       actions::Plan* plan) {
  if (input.To.empty()) return values;
  auto source = actions::OpenMirror(installer, input.To, input.ManifestFile, station, values);
  if (!source) return std::unexpected(source.error());
  // Reached only after the mirror opened without error, so a failure leaves before the installer
  // is switched.
  actions::UseMirror(installer, *source);
  if (plan)
    for (const auto& [from, pinned] : source->Rewrites)
      plan->Add("images", "pin", from, "from the mirror as " + pinned);
  // The pins go second so that they win over an image the operator's values name.
  return deploy::CoalesceValues(values, source->Pins);
}

}  // namespace vek::cmd
