/*
 * Handles the minisign keys and signatures that vouch for a bundle's manifest, on the side that
 * loads a bundle and on the side that makes one. For loading, LoadTrustedKeys gathers the public
 * keys, CheckBundleSignature judges the manifest's bytes against them, and CheckNotOlderBundle
 * compares two signing times. For making, OpenSigningKey yields the key that SignManifest needs.
 * The two sides meet in the trusted comment: SignManifest writes the timestamp that
 * CheckBundleSignature reads out again.
 */
#include "vek/actions/bundle_trust.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "vek/actions/bundle_manifest.hpp"
#include "vek/base/fd.hpp"
#include "vek/base/files.hpp"
#include "vek/base/text.hpp"

namespace vek::actions {
namespace {

// Bounds public and secret key files alike, and with them the memory set aside before reading.
constexpr std::size_t kKeyFileLimit = 4096;

// A small regular file, read through no link.
std::expected<std::string, std::string> readSmallFile(const std::string& path, struct stat& st) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer. The checks that
  // follow use the open descriptor, not the path, so the file they judge is the one that is read,
  // even if the path is changed meanwhile.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("it is no file");
  if (static_cast<std::size_t>(st.st_size) > kKeyFileLimit) return std::unexpected("it is too large for a key");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  // A file that shrank since fstat gives fewer bytes and is refused. An empty file passes as empty
  // text and is left to the key parser.
  if (::pread(fd.Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return std::unexpected("it cannot be read");
  return text;
}

// A key file as a site keeps it: a regular file (no link), root's, writable by root alone.
std::expected<TrustedKey, base::Error> readKeyFile(const std::string& path, bool mustBeRoots) {
  auto refuse = [&](const std::string& why) {
    return std::unexpected(base::Error(fmt::format("The trusted key {} is refused: {}", path, why)));
  };
  struct stat st {};
  auto text = readSmallFile(path, st);
  if (!text) return refuse(text.error());
  if (mustBeRoots && st.st_uid != 0) return refuse(fmt::format("it belongs to the user {}, not to root", st.st_uid));
  // 022 are the write bits of group and others: mode 0644 passes, while 0664 leaves 020 and is
  // refused. Others may read the file, since the key is public.
  if (mustBeRoots && (st.st_mode & 022) != 0)
    return refuse(fmt::format("others than root may write it (mode {:04o}): chmod go-w {}", st.st_mode & 07777, path));
  auto key = base::minisign::ParsePublicKey(*text);
  if (!key) return refuse("it is no minisign public key: " + key.error().Text());
  return TrustedKey{*key, path};
}

}  // namespace

// One key that cannot be used fails the whole call instead of being skipped, so a site notices it.
// An absent folder adds no keys, and the result may be empty, which CheckBundleSignature takes to
// mean that no signature is demanded.
std::expected<std::vector<TrustedKey>, base::Error> LoadTrustedKeys(const Installer& installer,
                                                                    const std::vector<std::string>& extra) {
  std::vector<TrustedKey> keys;
  const std::string folder = installer.Configuration->General->ConfigFolder + "/" + kTrustedKeysFolder;
  struct stat st {};
  // lstat does not follow a link, so a link in the folder's place is refused as no folder. Whoever
  // may write the folder could add keys to it, hence the same owner and mode rules as for the
  // files.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
      return std::unexpected(base::Error(fmt::format(
          "The folder of trusted keys {} is refused: it must be root's folder, writable by root alone", folder)));
    auto entries = base::ListFolder(folder);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> names;
    for (const auto& entry : *entries)
      if (std::string_view(entry.Name).ends_with(".pub")) names.push_back(entry.Name);
    // Sorted, so that the order of the keys, and which bad key is reported first, do not depend on
    // how the folder is listed.
    std::ranges::sort(names);
    for (const auto& name : names) {
      auto key = readKeyFile(folder + "/" + name, true);
      if (!key) return std::unexpected(key.error());
      keys.push_back(std::move(*key));
    }
  }
  // A key named on the command line is the operator's own choice for this run.
  for (const auto& path : extra) {
    // Passing false drops the demands on owner and mode; a link, a large file or anything but a
    // regular file is still refused.
    auto key = readKeyFile(path, false);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

// With trusted keys, a missing signature, an unknown key or a signature that does not hold is an
// error. Without any, the bundle is accepted with a Warning, signed or not, though a signature
// that cannot be parsed is an error in both cases.
std::expected<BundleSigner, base::Error> CheckBundleSignature(std::string_view manifest,
                                                              const std::optional<std::string>& signature,
                                                              const std::vector<TrustedKey>& keys) {
  BundleSigner signer;
  if (!signature) {
    if (!keys.empty())
      return std::unexpected(base::Error(
          fmt::format("it is not signed ({} is missing), and this host takes only bundles signed by a trusted key",
                      kBundleSignatureName)));
    signer.Warning = fmt::format(
        "The bundle is not signed: anyone who could write its folder could have made it. To take only signed bundles, "
        "put the signer's minisign public key into <configuration folder>/{}/ (or give --trusted-key)",
        kTrustedKeysFolder);
    return signer;
  }
  auto parsed = base::minisign::ParseSignature(*signature);
  if (!parsed) return std::unexpected(base::Error::Wrap(kBundleSignatureName, parsed.error()));
  // Signed says no more than that a signature was there and could be parsed. Until Trusted is set
  // below, KeyID and TrustedComment are the signature's own claims.
  signer.Signed = true;
  signer.KeyID = base::minisign::KeyIDText(parsed->ID);
  // Shown on the terminal and in the log as text: a comment could hold a terminal's controls.
  signer.TrustedComment = base::EscapeControl(parsed->TrustedComment);
  if (keys.empty()) {
    signer.Warning = fmt::format(
        "The bundle is signed by the key {}, which is not checked: no key is trusted here. To check it, put the "
        "signer's minisign public key into <configuration folder>/{}/ (or give --trusted-key)",
        signer.KeyID, kTrustedKeysFolder);
    return signer;
  }
  // The ID merely picks the key to try; the proof is Verify's. Of two keys with the same ID, the
  // first in the list is used.
  auto by = std::ranges::find_if(keys, [&](const TrustedKey& k) { return k.Key.ID == parsed->ID; });
  if (by == keys.end())
    return std::unexpected(
        base::Error(fmt::format("it is signed by the key {}, which is not trusted here", signer.KeyID)));
  if (auto holds = base::minisign::Verify(by->Key, *parsed, manifest); !holds)
    return std::unexpected(base::Error::Wrap(std::string(kBundleSignatureName), holds.error()));
  signer.Trusted = true;
  // minisign's trusted comment: "timestamp:1797600000\tfile:manifest.json\thashed".
  if (auto at = parsed->TrustedComment.find("timestamp:"); at != std::string::npos) {
    // The 10 below is the length of "timestamp:". from_chars stops at the tab after the digits,
    // giving 1797600000 for the comment above. Missing digits, an overflow or a value of zero or
    // less leave SignedAt as it was.
    std::int64_t seconds = 0;
    const char* begin = parsed->TrustedComment.data() + at + 10;
    const char* end = parsed->TrustedComment.data() + parsed->TrustedComment.size();
    if (auto [stop, ec] = std::from_chars(begin, end, seconds); ec == std::errc() && stop != begin && seconds > 0)
      signer.SignedAt = seconds;
  }
  return signer;
}

// Zero stands for an unknown time and leaves nothing to compare. An equal time passes, so the same
// bundle can be loaded again: 200 after 200 is accepted, 100 after 200 is refused unless
// allowOlder is set.
std::expected<void, base::Error> CheckNotOlderBundle(std::int64_t signedAt, std::int64_t lastSignedAt,
                                                     bool allowOlder) {
  if (signedAt == 0 || lastSignedAt == 0 || signedAt >= lastSignedAt || allowOlder) return {};
  auto when = [](std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  };
  return std::unexpected(base::Error(fmt::format(
      "it was signed at {}, before the bundle this host last loaded ({}): an older bundle would bring back images "
      "since rebuilt under the same tags. To go back to it on purpose, give --allow-older-bundle",
      when(signedAt), when(lastSignedAt))));
}

std::expected<SigningKey, base::Error> OpenSigningKey(
    const std::string& path, const std::function<std::expected<std::string, base::Error>()>& password) {
  auto refuse = [&](const std::string& why) {
    return std::unexpected(base::Error(fmt::format("The secret key {} cannot sign: {}", path, why)));
  };
  struct stat st {};
  auto text = readSmallFile(path, st);
  if (!text) return refuse(text.error());
  auto file = base::minisign::ParseSecretKeyFile(*text);
  // Wiped before the result is looked at, so that the refusal below passes through it too; the
  // password further down is treated the same way.
  base::minisign::SecureWipe(*text);
  if (!file) return refuse("it is no minisign secret key: " + file.error().Text());
  SigningKey signing;
  std::string secret;
  // The password is asked for just when the file needs one. An unprotected key is opened with an
  // empty secret and brings a warning, not an error.
  if (file->Protected) {
    auto said = password();
    if (!said) return std::unexpected(said.error());
    secret = std::move(*said);
  } else {
    signing.Warning = fmt::format(
        "The secret key {} is not protected by a password: whoever can read it can sign bundles this site "
        "trusts. Protect it with minisign -C -s {}",
        path, path);
  }
  auto key = base::minisign::OpenSecretKey(*file, secret);
  base::minisign::SecureWipe(secret);
  if (!key) return refuse(key.error().Text());
  signing.Key = std::move(*key);
  signing.KeyID = base::minisign::KeyIDText(signing.Key.ID);
  return signing;
}

// The manifest must be the very bytes that are kept as the manifest file, since a change to them
// breaks the signature. The time is in seconds since 1970 and must be above zero for
// CheckBundleSignature to take it up.
std::expected<std::string, base::Error> SignManifest(const SigningKey& key, std::string_view manifest,
                                                     std::int64_t when) {
  return base::minisign::Sign(key.Key, manifest,
                              fmt::format("timestamp:{}\tfile:{}\thashed", when, kBundleManifestName));
}

}  // namespace vek::actions
