#pragma once
// SHA-256 of data given in pieces (OpenSSL's libcrypto), written as lower-case hex.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vek::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest of everything given so far, 64 hex digits; the object is spent after it.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of `data`, 64 hex digits.
std::string Sha256Hex(std::string_view data);

// The hex part of a digest as registries, image layouts and engines write it ("sha256:" and 64
// lower-case hex digits); nothing for any other text.
std::optional<std::string> DigestHex(std::string_view digest);

}  // namespace vek::base
