#pragma once
// minisign's public keys and signatures (Ed25519), read strictly and checked with OpenSSL, so
// that what `minisign -S` signs the program can check and what `minisign -V` checks the program
// could have signed. Formats, all lines ending in "\n" (or "\r\n"):
//   public key:  "untrusted comment: ..." then Base64 of "Ed" + key ID (8 bytes) + key (32)
//   signature:   "untrusted comment: ..." then Base64 of "ED" (the BLAKE2b-512 of the data was
//                signed: minisign's default) or "Ed" (the data itself: -l) + key ID + signature
//                (64); "trusted comment: ..." then Base64 of the global signature (64) over the
//                signature's 64 bytes followed by the trusted comment's text.
// The key ID is shown as minisign shows it: the 8 bytes as one little-endian number in hex.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vek/base/error.hpp"

namespace vek::base::minisign {

using KeyID = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyID ID{};
  std::array<std::uint8_t, 32> Key{};
};

struct Signature {
  bool Prehashed = true;  // "ED": the data's BLAKE2b-512 was signed
  KeyID ID{};
  std::array<std::uint8_t, 64> Bytes{};
  std::string TrustedComment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> Global{};
};

// "C77F070978F9A182" for the bytes 82 a1 f9 78 09 07 7f c7.
std::string KeyIDText(const KeyID& id);

// A public key file's text, or its Base64 line alone. The error says which part is wrong.
std::expected<PublicKey, Error> ParsePublicKey(std::string_view text);
// A signature file's text (.minisig).
std::expected<Signature, Error> ParseSignature(std::string_view text);

// Whether `signature` was made over `data` by `key`: the key IDs match, the signature (over the
// data's BLAKE2b-512 when prehashed) and the global signature over the trusted comment hold.
std::expected<void, Error> Verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The BLAKE2b-512 of `data`, as a prehashed signature signs it.
std::array<std::uint8_t, 64> Blake2b512(std::string_view data);

// A secret key file as `minisign -G` writes it: "untrusted comment: ..." then Base64 of "Ed",
// the key derivation ("Sc": scrypt with the password; two zero bytes: none, `minisign -W`),
// "B2", the salt (32), the derivation's opslimit and memlimit (8 each, little-endian) and the
// key ID (8), the secret key (64: seed and public key) and a checksum (32), those 104 bytes
// XORed with the scrypt stream when protected.
struct SecretKeyFile {
  bool Protected = true;
  std::array<std::uint8_t, 32> Salt{};
  std::uint64_t OpsLimit = 0;
  std::uint64_t MemLimit = 0;
  std::array<std::uint8_t, 104> Sealed{};
};
std::expected<SecretKeyFile, Error> ParseSecretKeyFile(std::string_view text);

// A secret key opened, wiped from memory when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  KeyID ID{};
  std::array<std::uint8_t, 64> Bytes{};  // the Ed25519 seed, then the public key
  PublicKey Public() const;
};
// Opens the key with `password` (ignored when it is not protected). A wrong password, or a key
// ID that is not the key's, is told by the BLAKE2b-256 checksum over the algorithm, the ID and
// the key (minisign -W writes an unprotected key with none), and by the public key the seed
// gives, which then differs from the one stored beside it. A derivation beyond minisign -G's
// own limits is refused, naming them.
std::expected<SecretKey, Error> OpenSecretKey(const SecretKeyFile& file, std::string_view password);

// Overwrites a secret's bytes where it lies, as a compiler may not leave out.
void SecureWipe(std::string& secret);

// A signature file (.minisig) over `data`, prehashed as `minisign -S` signs by default, with
// `trustedComment` under the global signature.
std::expected<std::string, Error> Sign(const SecretKey& key, std::string_view data, std::string_view trustedComment);

}  // namespace vek::base::minisign
