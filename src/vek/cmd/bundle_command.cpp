// The driver of `bundle create`, which saves the images a checkpoint needs into a folder that
// install and update take instead of a registry (--bundle).

#include <memory>
#include <nlohmann/json.hpp>

#include "vek/actions/bundle_create.hpp"
#include "vek/actions/offline_bundle.hpp"
#include "vek/base/exit.hpp"
#include "vek/base/logger.hpp"
#include "vek/base/text.hpp"
#include "vek/cmd/option_groups.hpp"
#include "vek/cmd/progress.hpp"
#include "vek/cmd/root.hpp"

namespace vek::cmd {
namespace {

// Receives the flags of `bundle create`. newBundleCreateCmd hands out pointers to these fields,
// and runBundleCreate reads them once the command runs. An empty SignKey means the bundle is not
// signed.
struct BundleInput {
  deploy::Options Values;
  bool Browsers = false;
  std::string Since;
  PullInput Pulls;
  std::string SignKey;
};

// The key --sign-key names, opened before anything is pulled: a wrong password costs nothing.
// Its password comes from the terminal (not echoed) or a line of standard input.
std::expected<std::optional<actions::SigningKey>, base::Error> openSigningKey(terminal::UI& ui,
                                                                              const std::string& path) {
  // The result has two layers: an error means the key could not be opened, while a value holding
  // nullopt means that no key was asked for. Callers test the outer one first.
  if (path.empty()) return std::nullopt;
  // The password goes in as a callback, so the prompt appears when OpenSigningKey asks for it. A
  // failed read comes back through the same error path as a bad key, with the key's path in its
  // text.
  auto key = actions::OpenSigningKey(path, [&]() -> std::expected<std::string, base::Error> {
    auto line = ui.Input({"Password of the secret key " + path + ":", "info", true});
    if (!line) return std::unexpected(base::Error::Wrap("The password of " + path + " was not read", line.error()));
    return line;
  });
  if (!key) return std::unexpected(key.error());
  // A warning does not stop the run; it goes to the log and to the screen, so it is seen in both
  // places.
  if (!key->Warning.empty()) {
    base::LogWarning("{}", key->Warning);
    ui.Output(key->Warning, terminal::WithWarningStyle());
  }
  return std::move(*key);
}

// Adds up what each image reports for itself, so a layer shared by two images counts twice. Two
// images of 300 MiB that share a layer of 100 MiB give 600 MiB here, though the layout holds 500
// MiB. The JSON verdict and showImages both give this sum beside the stored size.
std::uint64_t imagesSize(const actions::BundleManifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& image : manifest.Images) total += image.Size();
  return total;
}

// Each image with its size, then the bundle's size beside theirs: its layout holds each layer
// the images share once.
void showImages(terminal::UI& ui, const actions::BundleManifest& manifest) {
  for (const auto& image : manifest.Images) ui.Output("    %s  %s", base::ByteSize(image.Size()), image.Reference);
  ui.Output("");
  ui.Output("%d images of %s together, in %d blobs of %s as the registry holds them, each shared layer once",
            static_cast<int>(manifest.Images.size()), base::ByteSize(imagesSize(manifest)),
            static_cast<int>(manifest.Blobs.Count), base::ByteSize(manifest.Blobs.Size));
  // Base is set only for an update bundle. The sizes added here belong to layers that are not in
  // the folder, so they are no part of the blob total printed above.
  if (manifest.Base) {
    std::uint64_t leftOut = 0;
    for (const auto& layer : manifest.Base->Layers) leftOut += layer.Size;
    ui.Output(
        "An update bundle: it builds on the bundle of checkpoint %s (its manifest %s) and leaves out %d of its "
        "layers (%s), which a station must have",
        manifest.Base->Checkpoint, manifest.Base->Manifest, static_cast<int>(manifest.Base->Layers.size()),
        base::ByteSize(leftOut));
  }
}

// Runs `bundle create` in two halves. Arguments, pull flags, values and the signing key are
// settled first, and an error in one of them returns before startDownloads; after that
// CreateBundle does the work and the rest only reports what it made.
Result runBundleCreate(actions::Installer& installer, terminal::UI& ui, const BundleInput& input,
                       const std::vector<std::string>& args) {
  if (args.size() != 1)
    return std::unexpected(base::Error("bundle create takes one folder to write the bundle to: bundle create FOLDER"));
  // Yields the number of workers that startDownloads takes below, so a bad pull flag is reported
  // before the values are read.
  auto workers = resolvePull(input.Pulls);
  if (!workers) return std::unexpected(workers.error());
  auto values = mergeOperatorValues(input.Values);
  if (!values) return std::unexpected(values.error());
  // Comes after the values are merged, so the operator is not asked for a password when the values
  // are already known to be wrong.
  auto signingKey = openSigningKey(ui, input.SignKey);
  if (!signingKey) return std::unexpected(signingKey.error());
  runtime::PullOptions pull = startDownloads(ui, installer.ProcessEnv, *workers);
  auto [out, err] = ui.OutputWriters();
  // The key goes in as a pointer: the first star opens the expected, the second the optional, and
  // null stands for an unsigned bundle. signingKey and out are locals whose addresses are passed,
  // so they have to stay in scope until the call returns.
  auto made = actions::CreateBundle(installer, *values, args[0], input.Browsers, pull,
                                    {&out, ui.Colored(), ui.OutputIsTerminal()}, *signingKey ? &**signingKey : nullptr,
                                    input.Since);
  // The error is written to the log here as well as returned; the earlier checks only return
  // theirs.
  if (!made) {
    base::LogError("{}", made.error().Text());
    return std::unexpected(made.error());
  }
  // The summary reads from the manifest that CreateBundle returned, not from the input, so it
  // shows what was written.
  ui.Output("");
  ui.Output("Bundle of checkpoint %s in %s", made->Checkpoint, args[0], terminal::WithHeaderStyle());
  ui.Output("");
  showImages(ui, *made);
  ui.Output("Every image's ID and every blob's digest are in %s", std::string(actions::kBundleManifestName),
            terminal::WithSuccessStyle());
  // Tests the optional inside the expected, which is known to hold a value by now. Without a key
  // the line about the signature is left out.
  if (*signingKey)
    ui.Output("Its manifest is signed by the key %s (%s): a host that trusts the key takes it", (*signingKey)->KeyID,
              std::string(actions::kBundleSignatureName), terminal::WithSuccessStyle());
  ui.Output("Copy the folder whole to the host; install --bundle %s (or update --bundle) checks it before it uses it",
            args[0]);
  return {};
}

// Filled by the output flag of `bundle verify`. runBundleVerify compares it with "json" alone and
// prints text for any other value.
struct VerifyInput {
  std::string Output = "text";
};

// The verdict of `bundle verify` as a JSON document (schema "vek-installer/bundle-verify/v2").
std::string verdictJSON(const std::string& folder, const std::expected<actions::OfflineBundle, base::Error>& bundle) {
  // The ordered kind keeps the fields in the order they are set below, so the document reads the
  // same way each time.
  nlohmann::ordered_json j;
  j["schema"] = "vek-installer/bundle-verify/v2";
  j["folder"] = folder;
  j["accepted"] = bundle.has_value();
  // Both arms are wrapped in the JSON type because a conditional needs one common type. The field
  // is present in either case: null for an accepted bundle, the refusal's text otherwise.
  j["error"] = bundle ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(bundle.error().Text());
  // A bundle's texts (in a refusal too) need not be UTF-8: replaced, never thrown on.
  auto text = [&] { return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace); };
  // A refused bundle ends the document here, with schema, folder, accepted and error only. A
  // reader has to look at "accepted" before it asks for the other fields.
  if (!bundle) return text();
  const auto& signer = bundle->Signer();
  // An unsigned bundle has "signature" as null, not as an object with empty fields. "trusted" is
  // separate from being signed: it says whether the key is one this host trusts.
  j["signature"] = signer.Signed ? nlohmann::ordered_json{{"keyID", signer.KeyID},
                                                          {"trustedComment", signer.TrustedComment},
                                                          {"trusted", signer.Trusted}}
                                 : nlohmann::ordered_json(nullptr);
  j["warning"] = signer.Warning.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(signer.Warning);
  const auto& m = bundle->Manifest();
  j["installer"] = m.Installer;
  j["checkpoint"] = m.Checkpoint;
  j["images"] = nlohmann::ordered_json::array();
  for (const auto& image : m.Images)
    j["images"].push_back(
        {{"reference", image.Reference}, {"id", image.ID}, {"digest", image.Digest()}, {"size", image.Size()}});
  // "blobs" and "size" describe what the folder stores, with shared layers counted once;
  // "imagesSize" at the end counts them for each image that uses them.
  j["blobs"] = m.Blobs.Count;
  j["size"] = m.Blobs.Size;
  // Unlike "signature" and "warning", "base" is missing altogether for a full bundle, not null.
  // Its "leftOut" is a number of layers, not of bytes.
  if (m.Base)
    j["base"] = {
        {"checkpoint", m.Base->Checkpoint}, {"manifest", m.Base->Manifest}, {"leftOut", m.Base->Layers.size()}};
  j["imagesSize"] = imagesSize(m);
  return text();
}

Result runBundleVerify(actions::Installer& installer, terminal::UI& ui, const VerifyInput& input,
                       const std::vector<std::string>& args) {
  if (args.size() != 1)
    return std::unexpected(base::Error("bundle verify takes the bundle's folder: bundle verify FOLDER"));
  // The result is kept whole, error included, since the JSON form has to describe a refusal too.
  // Both forms of output then work from this one check.
  auto bundle = actions::OfflineBundle::Check(installer, args[0]);
  if (input.Output == "json") {
    // The document goes to the data output and is flushed before the throw below, so a script gets
    // all of it before the process ends.
    ui.DataOut() << verdictJSON(args[0], bundle) << '\n';
    ui.DataOut().flush();
    // The refusal is already in the document, so only the exit status is left to give. Returning
    // the error as the text form does would report it a second time.
    if (!bundle) throw base::Exit{1};
    return {};
  }
  // In text form a refusal is the command's error, and nothing about the bundle is printed.
  if (!bundle) return std::unexpected(bundle.error());
  const auto& m = bundle->Manifest();
  ui.Output("Bundle %s: made by the installer %s for the checkpoint %s", args[0], m.Installer, m.Checkpoint,
            terminal::WithHeaderStyle());
  ui.Output("");
  bundleSigner(ui, bundle->Signer());
  ui.Output("");
  showImages(ui, m);
  // What was checked, no more: whether a station takes the bundle also depends on its values
  // (the browsers a station with webdriver agents needs, a swarm's nodes), which install checks.
  ui.Output("The bundle is whole and as its manifest lists it, and its signature holds as this host's trust asks",
            terminal::WithSuccessStyle());
  return {};
}

}  // namespace

namespace {

Command newBundleCreateCmd(actions::Installer& installer, terminal::UI& ui) {
  // Shared because the options below hold plain pointers into it: the Run closure keeps a
  // reference, so the fields live as long as the command does, even after this function returns or
  // the command is copied.
  auto input = std::make_shared<BundleInput>();
  Command create{"create", "fetch the images a checkpoint needs into a folder, for a host without the registry",
                 "Fetches every image the values need from the registry, as it holds them (the same login and "
                 "retries as install's pulls; no engine needed), into FOLDER: an OCI image layout in which each "
                 "shared blob is stored once, and manifest.json with the versions, each image's reference, ID, "
                 "manifest and layers with their digests and sizes, and the values with every secret masked. The "
                 "folder is made 0700 and its files 0600, and holds no password or token; it is written beside "
                 "FOLDER and takes its name only once whole, and a run killed on the way is gone on with by the "
                 "next."};
  create.Example = R"(# The images of the default values
vek-installer bundle create /srv/vek-bundle

# With the browsers' images, which stations with webdriver agents need, and the site's values
vek-installer bundle create /srv/vek-bundle --browsers --values site-values.yaml

# Signed: the key's password read as a line of standard input
vek-installer bundle create /srv/vek-bundle --sign-key site.key < site.key.password)";
  // The file names are spelled out in this text, while runBundleCreate prints them from constants.
  // A renamed manifest or signature file needs a change here by hand.
  create.Manual =
      "bundle create FOLDER: fetches every image the values need (laid over the defaults; with --browsers the "
      "browsers' images too) from its registry, byte for byte as the registry holds it, into an OCI image layout in "
      "FOLDER (made 0700, its files 0600; oci-layout, index.json naming each reference, blobs/sha256/ with each blob "
      "the images share once, every blob checked against its digest as it arrives) with manifest.json: the "
      "installer's and the checkpoint's versions, each image's reference, ID (its configuration's digest), manifest "
      "and index digests and layers with their sizes, and the values with every secret masked. A run killed or "
      "failed on the way leaves .FOLDER.partial beside FOLDER, and the next goes on with it, keeping its whole "
      "blobs. With --since OLD (a bundle this host takes) it is an update bundle: it leaves out the layers OLD holds "
      "and names OLD's manifest as its base; install and update refuse it, before anything changes and naming the "
      "layer, on a host whose engine lacks a layer it leaves out. install --bundle FOLDER and update "
      "--bundle FOLDER check the whole bundle against it before they load anything, and never contact a registry. "
      "With --sign-key FILE the manifest is signed with that minisign secret key (manifest.json.minisig, as minisign "
      "-Sm manifest.json writes it); the key's password is asked for on the terminal, or read as a line of standard "
      "input, never taken from the command line. The key is opened before anything is pulled.";
  // The flags are tied to the fields of the shared input, so parsing has to be finished before Run
  // is called.
  addValueOptionsFlags(create, input->Values);
  create.Options.push_back({"browsers", "", OptionKind::Bool, &input->Browsers,
                            "include the browsers' images, which stations with webdriver agents need"});
  addPullOptionsFlags(create, input->Pulls);
  // Passed on as it was typed: CreateBundle gets this text as its last argument, and an empty one
  // when the flag is not given.
  create.Options.push_back({"since", "", OptionKind::Text, &input->Since,
                            "an update bundle: leave out the layers this bundle (one this host takes) holds, which "
                            "the stations have",
                            false, "", ValueHint::Folders});
  create.Options.push_back({"sign-key", "", OptionKind::Text, &input->SignKey,
                            "sign the manifest with this minisign secret key (its password is asked for, or read "
                            "from standard input)",
                            false, "", ValueHint::Files});
  // It saves images elsewhere: a build host is left without the checkpoint's folders.
  create.MakesCheckpointFiles = false;
  // input is captured by value, which shares ownership, but installer and ui by reference, so
  // those two must outlive the command.
  create.Run = [&installer, &ui, input](const std::vector<std::string>& args) {
    return runBundleCreate(installer, ui, *input, args);
  };
  return create;
}

Command newBundleVerifyCmd(actions::Installer& installer, terminal::UI& ui) {
  // Shared for the same reason as the input of `bundle create`: the output flag writes into it and
  // Run reads it later.
  auto verifyInput = std::make_shared<VerifyInput>();
  Command verify{"verify", "check a bundle as install --bundle would, without an engine or a registry",
                 "Checks a bundle folder without an engine or a registry: the manifest's signature against the "
                 "trusted keys (trusted-keys/ of the configuration folder, --trusted-key), the manifest, and that "
                 "the image layout holds exactly the images the manifest lists, every blob of its size and digest; "
                 "prints who signed it, the versions and each image with its size. Whether a station takes "
                 "the bundle also depends on its values, which install and update check."};
  verify.Example = R"(# Is the bundle whole, and signed by a key this host trusts?
vek-installer bundle verify /srv/vek-bundle

# Against a key given on the command line, the verdict as JSON for a script
vek-installer bundle verify /mnt/usb/vek-bundle --trusted-key site.pub --output json)";
  // The schema's name stands both here and in verdictJSON; a change to the document's format has
  // to touch the two together.
  verify.Manual =
      "bundle verify FOLDER: checks everything install --bundle and update --bundle check before they load anything "
      "(the manifest's signature against the trusted keys, the manifest, the image layout's index and every blob's "
      "size and digest), without an engine or a registry, and prints who signed it, the versions and the images with "
      "their "
      "sizes. Exit status 0 only when the bundle passes those checks; whether a station takes it also depends on "
      "its values (the browsers' images for webdriver agents), which install and update check before the "
      "enrolment. With --output json the result as a JSON "
      "document (schema \"vek-installer/bundle-verify/v2\") on standard output.";
  addOutputFlag(verify, verifyInput->Output);
  // Trusted keys go straight into the installer, not into verifyInput, and OfflineBundle::Check
  // gets them with the installer it is handed.
  addTrustedKeyFlag(verify, installer.TrustedKeyFiles);
  // The check reads only the folder and the trusted keys, so it works on a host that has no
  // engine.
  verify.EngineChecks = false;
  // Holds because runBundleVerify only checks and prints; a step that writes to the host would
  // make this flag untrue.
  verify.ReadOnly = true;
  verify.Run = [&installer, &ui, verifyInput](const std::vector<std::string>& args) {
    return runBundleVerify(installer, ui, *verifyInput, args);
  };
  return verify;
}

}  // namespace

// Builds the parent command, which sets no Run of its own and only groups its subcommands.
// installer and ui are passed on by reference to the closures of create and verify, so both have
// to live until the chosen command has run.
Command newBundleCmd(actions::Installer& installer, terminal::UI& ui) {
  Command cmd{"bundle", "offline bundles of the checkpoint's images",
              "Makes and checks offline bundles: a folder with the images a checkpoint needs as the registry holds "
              "them (an OCI image layout) and a manifest listing them (signed with a minisign key when asked), for "
              "hosts that cannot reach the "
              "registry. install --bundle and update --bundle take such a folder instead of the registry."};
  cmd.Example = R"(# On a host that reaches the registry: the images of the default values, browsers included
vek-installer bundle create /srv/vek-bundle --browsers

# The same, signed with the site's minisign key (its password is asked for)
vek-installer bundle create /srv/vek-bundle --browsers --sign-key site.key

# On the station, before carrying it further: is it whole and signed by a trusted key?
vek-installer bundle verify /srv/vek-bundle

# Into the site's own registry, for the stations behind the air gap to pull from
vek-installer bundle push /srv/vek-bundle --to registry.site.example:5000/vek)";
  cmd.Manual =
      "Groups the commands of offline bundles: folders of the images a checkpoint needs, for hosts that cannot reach "
      "the registry.";
  // Each subcommand is built whole, with its own input, before it is moved into the list; the
  // inputs are not shared between them.
  cmd.Commands.push_back(newBundleCreateCmd(installer, ui));
  cmd.Commands.push_back(newBundleVerifyCmd(installer, ui));
  cmd.Commands.push_back(newBundlePushCmd(installer, ui));
  return cmd;
}

}  // namespace vek::cmd
