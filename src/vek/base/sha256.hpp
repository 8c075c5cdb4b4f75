#pragma once
// SHA-256 of data given in pieces (OpenSSL's libcrypto), written as lower-case hex.

#include <memory>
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

}  // namespace vek::base
