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

}  // namespace vek::base::minisign
