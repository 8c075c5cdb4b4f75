// The driver of `bundle push`, which fills a site's own registry with a bundle's images, byte for
// byte, for stations that pull from it.

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vek/actions/bundle_push.hpp"
#include "vek/actions/mirrored_manifest.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/base/exit.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/root.hpp"
#include "vek/runtime/puller.hpp"
#include "vek/terminal/progress_bar.hpp"

namespace vek::cmd {
namespace {

// Binds the command line of the push to one PushInput and turns it into a plan, an upload and a
// report. newBundlePushCmd declares the options against the record's fields; after the parse,
// runBundlePush checks the arguments and the bundle, has a PushPlan made of what the mirror lacks
// and, unless it is a dry run, carries that plan out and puts the bundle's manifest last. The plan
// is the shared state: PushBundle works from it, and pushJSON or showPlan then reports from it, so
// a dry run and a real push print the same figures in different words.
struct PushInput {
  std::string To;
  bool DryRun = false;
  std::string Output = "text";
  PullInput Pulls;
};

// The result as a JSON document (schema "vek-installer/bundle-push/v1").
std::string pushJSON(const actions::Mirror& mirror, const actions::PushPlan& plan, bool dryRun,
                     const std::optional<actions::MirroredManifest>& mirrored) {
  // The ordered variant keeps the keys in the order they are set here, so the document reads the
  // same way in each run.
  nlohmann::ordered_json j;
  j["schema"] = "vek-installer/bundle-push/v1";
  j["mirror"] = mirror.Host + "/" + mirror.Prefix;
  j["dryRun"] = dryRun;
  // A blob with an empty From is uploaded; one with From set is taken from that repository of the
  // mirror. With five blobs of which two have From set, "blobs" is 3 and "taken" is 2.
  std::size_t uploads = 0;
  for (const auto& blob : plan.Blobs) uploads += blob.From.empty() ? 1 : 0;
  j["uploaded"] = {{"blobs", uploads}, {"bytes", plan.Bytes}, {"taken", plan.Blobs.size() - uploads}};
  j["present"] = plan.Present;
  j["images"] = nlohmann::ordered_json::array();
  for (const auto& image : plan.Images)
    j["images"].push_back({{"reference", image.Reference}, {"mirror", image.Mirror}, {"digest", image.Digest}});
  // Set only by a push that went through, so the key is absent, not null, in the JSON of a dry
  // run.
  if (mirrored)
    j["bundleManifest"] = {
        {"mirror", mirrored->Reference}, {"digest", mirrored->Digest}, {"signed", mirrored->Signature.has_value()}};
  // Indented by two spaces, with UTF-8 left unescaped. The replace handler puts U+FFFD for bytes
  // that are not valid UTF-8, such as in an odd reference; the default handler would throw here,
  // after the push is done.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Prints the same plan before or after the fact: dryRun changes the wording and adds the list of
// blobs, while the counts are worked out as in pushJSON.
void showPlan(terminal::UI& ui, const actions::PushPlan& plan, bool dryRun) {
  std::size_t uploads = 0;
  for (const auto& blob : plan.Blobs) uploads += blob.From.empty() ? 1 : 0;
  ui.Output(dryRun ? "%d blobs (%s) would be uploaded and %d taken from another repository of the mirror; %d are "
                     "there already"
                   : "%d blobs (%s) uploaded and %d taken from another repository of the mirror; %d were there already",
            static_cast<int>(uploads), base::ByteSize(plan.Bytes), static_cast<int>(plan.Blobs.size() - uploads),
            static_cast<int>(plan.Present));
  // The blob by blob list is for a dry run alone; after a push the totals and the images are
  // enough.
  if (dryRun)
    for (const auto& blob : plan.Blobs)
      ui.Output("    %s  %s %s%s", base::ByteSize(blob.Blob.Size), blob.Repository, blob.Blob.Digest,
                blob.From.empty() ? "" : " (from " + blob.From + ")");
  ui.Output("");
  for (const auto& image : plan.Images) ui.Output("    %s@%s  %s", image.Mirror, image.Digest, image.Reference);
}

// Goes from the cheapest check to the costliest: the arguments, the form of --to and the pull
// options are judged before the bundle is read, and the bundle before the mirror is planned
// against. Each step returns its error at once, so a failure up to the plan leaves the mirror
// without an upload.
Result runBundlePush(actions::Installer& installer, terminal::UI& ui, const PushInput& input,
                     const std::vector<std::string>& args) {
  if (args.size() != 1)
    return std::unexpected(base::Error("bundle push takes the bundle's folder: bundle push FOLDER --to HOST/PREFIX"));
  auto mirror = actions::ParseMirror(input.To);
  if (!mirror) return std::unexpected(mirror.error());
  auto workers = resolvePull(input.Pulls);
  if (!workers) return std::unexpected(workers.error());
  // The whole bundle, and its signature against the keys this host trusts, before the mirror is asked.
  auto bundle = actions::OfflineBundle::Check(installer, args[0]);
  if (!bundle) return std::unexpected(bundle.error());
  const auto login = runtime::RegistryCredentials::MirrorFromEnv(installer.ProcessEnv);
  // The same login, client and worker count serve the planning, the push of the blobs and the push
  // of the manifest.
  actions::PushOptions options{*installer.HTTPClient, login.Username, login.Password, *workers};
  auto plan = actions::PlanPush(*bundle, *mirror, options);
  if (!plan) return std::unexpected(plan.error());
  // Stays empty on a dry run, which is how both forms of the report know to leave the manifest
  // out.
  std::optional<actions::MirroredManifest> mirrored;
  if (!input.DryRun) {
    auto [out, err] = ui.OutputWriters();
    // With JSON output the bar draws into this stream, which nothing reads, so that no progress
    // text mixes with the document. It is declared before the bar so that it outlives it.
    std::ostringstream unseen;
    terminal::ProgressBar bar(input.Output == "json" ? unseen : out, 10, ui.Colored(), ui.OutputIsTerminal(),
                              "Pushing blobs...");
    std::uint64_t sent = 0;
    int shown = 0;
    auto pushed = actions::PushBundle(*bundle, *mirror, *plan, options, [&](std::uint64_t bytes) {
      sent += bytes;
      // Tenths of the planned bytes, held at 9 so that the bar is not full before the manifest is
      // put as well. With 2000 bytes planned, 500 sent gives 2, and all 2000 would give 10 but
      // count as 9. A plan of zero bytes skips the division.
      const int tenths = plan->Bytes == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(9, sent * 10 / plan->Bytes));
      // The bar takes steps, not positions, so only the difference is added: going from 2 to 5
      // adds 3, and a call that reaches no new tenth adds nothing.
      if (tenths > shown) bar.Add(tenths - shown), shown = tenths;
    });
    // The manifest as it was checked, beside the images, for the stations.
    auto put = pushed ? actions::PushBundleManifest(options, *mirror, bundle->Manifest().Checkpoint,
                                                    bundle->ManifestText(), bundle->SignatureText())
                      : std::unexpected(pushed.error());
    // Catches both failures: after a failed push the manifest is not tried, and put carries the
    // push's error. Returning here means that no report is printed.
    if (!put) {
      base::LogError("{}", put.error().Text());
      return std::unexpected(
          base::Error(put.error().Text() + ". What the mirror took is kept there: bundle push again goes on from it"));
    }
    mirrored = std::move(*put);
    bar.Finish();
  }
  // The JSON form ends here, so that nothing of the text report below follows the document.
  if (input.Output == "json") {
    ui.DataOut() << pushJSON(*mirror, *plan, input.DryRun, mirrored) << '\n';
    ui.DataOut().flush();
    return {};
  }
  ui.Output("");
  ui.Output(input.DryRun ? "Bundle %s, to be pushed into %s" : "Bundle %s pushed into %s", args[0],
            mirror->Host + "/" + mirror->Prefix, terminal::WithHeaderStyle());
  ui.Output("");
  showPlan(ui, *plan, input.DryRun);
  if (mirrored)
    ui.Output("The bundle's manifest%s, for the stations: %s@%s", mirrored->Signature ? " and its signature" : "",
              mirrored->Reference, mirrored->Digest);
  // A dry run has put no manifest, so it must not claim this.
  if (!input.DryRun)
    ui.Output("Every manifest was read back from the mirror by its digest and is the bundle's, byte for byte",
              terminal::WithSuccessStyle());
  return {};
}

}  // namespace

// Builds the command only; nothing is read or sent until Run is called. The lambdas hold installer
// and ui by reference, so both must outlive the returned Command.
Command newBundlePushCmd(actions::Installer& installer, terminal::UI& ui) {
  // Shared because the options point into this record by raw address while the lambdas below read
  // it later. Their copies of the pointer keep it alive after this function returns.
  auto input = std::make_shared<PushInput>();
  Command push{"push", "copy a bundle's images into a site's own registry, byte for byte",
               "Checks the bundle whole (and its signature against the trusted keys), then uploads into the "
               "registry --to names every blob it lacks, the manifests by their digests and under their tags, and "
               "reads each manifest back by its digest. Its login: VEK_MIRROR_USERNAME (default the registry's "
               "user name) and VEK_MIRROR_PASSWORD."};
  push.Example = R"(# Into the site's registry, under vek/
VEK_MIRROR_PASSWORD=... vek-installer bundle push /srv/vek-bundle --to registry.site.example:5000/vek

# What it would upload, changing nothing
vek-installer bundle push /srv/vek-bundle --to registry.site.example:5000/vek --dry-run

# Where each image is kept on the mirror, with its digest, for a script
vek-installer bundle push /srv/vek-bundle --to registry.site.example:5000/vek --output json)";
  push.Manual =
      "bundle push FOLDER --to HOST[:PORT]/PREFIX: checks the bundle as bundle verify does (its signature against "
      "the trusted keys first), asks the registry HOST for each blob of each image (HEAD) and uploads only what it "
      "lacks, several at a time with the pulls' retries (a blob two repositories need is uploaded once and taken "
      "into the other from there), then puts each image manifest by its digest, byte for byte, then under its tag, "
      "and reads each back by its digest and compares it. An image registry.example:5000/vek/cbot:1 is kept as "
      "PREFIX/registry.example-5000/vek/cbot:1, so that two source registries never meet. The registry's login comes "
      "from VEK_MIRROR_USERNAME (default the registry's user name, VEK_REGISTRY_USERNAME) and VEK_MIRROR_PASSWORD, "
      "never from the command line. The bundle's manifest (and its signature) goes too, as the artifact "
      "PREFIX/vek-installer-bundle:CHECKPOINT, for the stations to take. A second push uploads nothing; a push that "
      "failed or was killed, run again, "
      "finishes. --dry-run shows the blobs and bytes it would upload; --output json prints where each image is kept "
      "with its digest (schema \"vek-installer/bundle-push/v1\").";
  push.Options.push_back({"to", "", OptionKind::Text, &input->To, "the site's registry and path: HOST[:PORT]/PREFIX"});
  push.Options.push_back(
      {"dry-run", "", OptionKind::Bool, &input->DryRun, "show what it would upload, and upload nothing"});
  addOutputFlag(push, input->Output);
  addPullOptionsFlags(push, input->Pulls);
  // Bound to the installer's own list rather than to the input record, since the bundle's check is
  // handed the installer.
  addTrustedKeyFlag(push, installer.TrustedKeyFiles);
  push.EngineChecks = false;
  push.ReadOnly = true;  // the host is only read: what changes is the site's registry
  // Asks the record at call time: while the command is being built, Output still holds its
  // default.
  push.DataOutput = [input] { return input->Output == "json"; };
  // Refuses a missing --to before the preparation starts, whereas the Required list is looked at
  // only after the pre-run step. Only emptiness is judged here; the form of the value is left to
  // ParseMirror in the driver.
  push.Validate = [input](const base::Env&) -> Result {
    if (input->To.empty()) return std::unexpected(base::Error("bundle push needs --to HOST[:PORT]/PREFIX"));
    return {};
  };
  push.Run = [&installer, &ui, input](const std::vector<std::string>& args) {
    return runBundlePush(installer, ui, *input, args);
  };
  return push;
}

}  // namespace vek::cmd
