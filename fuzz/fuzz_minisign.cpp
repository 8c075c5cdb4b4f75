// minisign's files as they arrive from elsewhere: a public key, a signature and a secret key
// (never a crash, never a read past the end). A signature that reads is checked against the
// key that reads; an unprotected secret key that opens signs what its own public key verifies.
// A protected key is not opened: its derivation's cost is the input's to choose.
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "vek/base/minisign.hpp"

using namespace vek::base::minisign;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = ParsePublicKey(text);
  auto signature = ParseSignature(text);
  if (key && signature) std::ignore = Verify(*key, *signature, text);
  if (signature) {
    const PublicKey any{signature->ID, {}};
    std::ignore = Verify(any, *signature, "hello\n");
  }
  auto secret = ParseSecretKeyFile(text);
  if (secret && !secret->Protected) {
    if (auto opened = OpenSecretKey(*secret, "")) {
      auto signed_ = Sign(*opened, text, "fuzz");
      if (!signed_) std::abort();
      auto again = ParseSignature(*signed_);
      if (!again || !Verify(opened->Public(), *again, text)) std::abort();
    }
  }
  return 0;
}
