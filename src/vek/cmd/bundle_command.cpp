// The driver of `bundle create`, which saves the images a checkpoint needs into a folder that
// install and update take instead of a registry (--bundle).

#include <memory>

#include "vek/actions/offline_bundle.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/progress.hpp"
#include "vek/cmd/root.hpp"

namespace vek::cmd {
namespace {

struct BundleInput {
  deploy::Options Values;
  bool Browsers = false;
  PullInput Pulls;
};

Result runBundleCreate(actions::Installer& installer, terminal::UI& ui, const BundleInput& input,
                       const std::vector<std::string>& args) {
  if (args.size() != 1)
    return std::unexpected(base::Error("bundle create takes one folder to write the bundle to: bundle create FOLDER"));
  auto workers = resolvePull(input.Pulls);
  if (!workers) return std::unexpected(workers.error());
  auto values = mergeOperatorValues(input.Values);
  if (!values) return std::unexpected(values.error());
  runtime::PullOptions pull = startDownloads(ui, installer.ProcessEnv, *workers);
  auto [out, err] = ui.OutputWriters();
  auto made = actions::CreateBundle(installer, *values, args[0], input.Browsers, pull,
                                    {&out, ui.Colored(), ui.OutputIsTerminal()});
  if (!made) {
    base::LogError("{}", made.error().Text());
    return std::unexpected(made.error());
  }
  ui.Output("");
  ui.Output("Bundle of checkpoint %s in %s", made->Checkpoint, args[0], terminal::WithHeaderStyle());
  ui.Output("");
  std::uint64_t total = 0;
  for (const auto& image : made->Images) {
    ui.Output("    %s  %s", base::ByteSize(image.Size), image.Reference);
    total += image.Size;
  }
  ui.Output("");
  ui.Output("%d images, %s, each with its SHA-256 in %s", static_cast<int>(made->Images.size()), base::ByteSize(total),
            std::string(actions::kBundleManifestName), terminal::WithSuccessStyle());
  ui.Output("Copy the folder whole to the host; install --bundle %s (or update --bundle) checks it before it uses it",
            args[0]);
  return {};
}

}  // namespace

Command newBundleCmd(actions::Installer& installer, terminal::UI& ui) {
  Command cmd{"bundle", "offline bundles of the checkpoint's images", "Long describtion is in progress"};
  cmd.Manual =
      "Groups the commands of offline bundles: folders of the images a checkpoint needs, for hosts that cannot reach "
      "the registry.";
  auto input = std::make_shared<BundleInput>();
  Command create{"create", "save the images a checkpoint needs into a folder, for a host without the registry",
                 "Long describtion is in progress"};
  create.Manual =
      "bundle create FOLDER: pulls every image the values need (laid over the defaults; with --browsers the browsers' "
      "images too), as install does, and saves each from the engine into FOLDER (made 0700, its files 0600) with "
      "manifest.json: the installer's and the checkpoint's versions, each image's reference, ID and registry digest, "
      "each file's size and SHA-256, and the values with every secret masked. install --bundle FOLDER and update "
      "--bundle FOLDER check the whole bundle against it before they load anything, and never contact a registry.";
  addValueOptionsFlags(create, input->Values);
  create.Options.push_back({"browsers", "", OptionKind::Bool, &input->Browsers,
                            "include the browsers' images, which stations with webdriver agents need"});
  addPullOptionsFlags(create, input->Pulls);
  create.Run = [&installer, &ui, input](const std::vector<std::string>& args) {
    return runBundleCreate(installer, ui, *input, args);
  };
  cmd.Commands.push_back(std::move(create));
  return cmd;
}

}  // namespace vek::cmd
