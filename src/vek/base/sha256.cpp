/*
 * Computes SHA-256 through OpenSSL's EVP interface and checks the written form of such digests.
 * The constructor sets up the context, Update feeds it and HexDigest closes it, so the calls go in
 * that order; Sha256Hex runs all three for one text.
 */
#include "vek/base/sha256.hpp"

#include <openssl/evp.h>

#include <array>

namespace vek::base {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }

// Defaulted here, where State is complete, because unique_ptr needs the whole type to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.Update(data);
  return hash.HexDigest();
}

std::optional<std::string> DigestHex(std::string_view digest) {
  // 71 is the 7 characters of "sha256:" and 64 hex digits.
  if (!digest.starts_with("sha256:") || digest.size() != 71) return std::nullopt;
  digest.remove_prefix(7);
  if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  return std::string(digest);
}

}  // namespace vek::base
