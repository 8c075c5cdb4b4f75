#pragma once
// Whom an offline bundle comes from. Its manifest may be signed with minisign
// (manifest.json.minisig beside it, by `minisign -Sm manifest.json` or any tool that writes
// that format); the site trusts public keys in minisign's format, each in a file of its own
// under <appConfigFolder>/trusted-keys/ (root's, writable by nobody else) or given with
// --trusted-key. With any trusted key, a bundle is taken only when its manifest is signed by
// one of them; without one, an unsigned bundle is taken with a warning that says how to
// require signatures.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/minisign.hpp"

namespace vek::actions {

inline constexpr const char* kBundleSignatureName = "manifest.json.minisig";
inline constexpr const char* kTrustedKeysFolder = "trusted-keys";

struct TrustedKey {
  base::minisign::PublicKey Key;
  std::string Source;  // the file it was read from
};

// The keys of <appConfigFolder>/trusted-keys/*.pub and of `extra` (--trusted-key). A file there
// that is not root's, is writable by its group or others, is a link, or does not read as a
// minisign public key is an error naming it: a site that put a key there asked for signatures.
std::expected<std::vector<TrustedKey>, base::Error> LoadTrustedKeys(const Installer& installer,
                                                                    const std::vector<std::string>& extra);

// Who signed a bundle, as far as the keys tell.
struct BundleSigner {
  bool Signed = false;
  bool Trusted = false;  // signed by one of the keys, and the signature holds
  std::string KeyID;     // as minisign shows it; empty when unsigned
  std::string TrustedComment;
  std::string Warning;  // what the operator should know when the bundle is taken unchecked
  // When it was signed, from the trusted comment's "timestamp:" (minisign's own); 0 when the
  // signature is not trusted or tells none.
  std::int64_t SignedAt = 0;
};

// Whether a bundle signed at `signedAt` may be taken where the last one loaded was signed at
// `lastSignedAt`: not an older one (a trusted key's old signature would bring back images since
// rebuilt under the same tags, with no way back), unless `allowOlder`. The refusal names both.
std::expected<void, base::Error> CheckNotOlderBundle(std::int64_t signedAt, std::int64_t lastSignedAt, bool allowOlder);

// The manifest's text against its signature file's text (none: unsigned) and `keys`. With keys,
// anything but a signature by one of them that holds is the error, naming the key ID; without
// keys, an unsigned or signed bundle is taken, with a warning.
std::expected<BundleSigner, base::Error> CheckBundleSignature(std::string_view manifest,
                                                              const std::optional<std::string>& signature,
                                                              const std::vector<TrustedKey>& keys);

// The key `bundle create --sign-key` signs with: a minisign secret key file, opened with the
// password `password` asks for (only when the key is protected). Warning: what the operator
// should know (an unprotected key).
struct SigningKey {
  base::minisign::SecretKey Key;
  std::string KeyID;
  std::string Warning;
};
std::expected<SigningKey, base::Error> OpenSigningKey(
    const std::string& path, const std::function<std::expected<std::string, base::Error>()>& password);

// The signature file of a bundle's manifest, as `minisign -Sm manifest.json` writes it at the
// time `when` (seconds since the epoch).
std::expected<std::string, base::Error> SignManifest(const SigningKey& key, std::string_view manifest,
                                                     std::int64_t when);

}  // namespace vek::actions
