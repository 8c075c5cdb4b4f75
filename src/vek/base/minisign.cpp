#include "vek/base/minisign.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vek::base::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// minisign's own limit on a comment line.
constexpr std::size_t kCommentLimit = 1024;

// Standard Base64 with its padding, nothing else; the bytes it stands for.
std::expected<std::string, Error> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096)
    return std::unexpected(
        Error(fmt::format("it is no Base64 of a whole number of blocks ({} characters)", text.size())));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || padding))
      return std::unexpected(Error(fmt::format("it has the character '{}' where Base64 is expected", c)));
  }
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(Error("its Base64 does not decode"));
  std::size_t size = static_cast<std::size_t>(n);
  size -= text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// The file's lines without their line ends; at most `most`, the last one may lack its end.
std::expected<std::vector<std::string_view>, Error> splitLines(std::string_view text, std::size_t most) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > most) return std::unexpected(Error(fmt::format("it has more than {} lines", most)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<std::string_view, Error> comment(std::string_view line, std::string_view prefix, const char* which) {
  if (!line.starts_with(prefix))
    return std::unexpected(Error(fmt::format("its {} line does not begin with \"{}\"", which, prefix)));
  if (line.size() > kCommentLimit)
    return std::unexpected(Error(fmt::format("its {} line is longer than {} bytes", which, kCommentLimit)));
  return line.substr(prefix.size());
}

template <std::size_t N>
void copyInto(std::array<std::uint8_t, N>& to, std::string_view from) {
  for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519Holds(const PublicKey& key, const std::uint8_t* signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.Key.data(), key.Key.size()));
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::string KeyIDText(const KeyID& id) {
  // minisign prints the ID as a little-endian number in %llX, without leading zeros; operators
  // compare what we say with what the tool and the key file's comment say.
  std::uint64_t number = 0;
  for (auto it = id.rbegin(); it != id.rend(); ++it) number = (number << 8) | *it;
  return fmt::format("{:X}", number);
}

std::expected<PublicKey, Error> ParsePublicKey(std::string_view text) {
  auto lines = splitLines(text, 2);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty()) return std::unexpected(Error("it is empty"));
  std::string_view encoded = lines->back();
  if (lines->size() == 2)
    if (auto said = comment(lines->front(), kUntrusted, "first"); !said) return std::unexpected(said.error());
  auto bytes = decodeBase64(encoded);
  if (!bytes) return std::unexpected(Error::Wrap("its key", bytes.error()));
  if (bytes->size() != 42) return std::unexpected(Error(fmt::format("its key has {} bytes, not 42", bytes->size())));
  if (!bytes->starts_with("Ed"))
    return std::unexpected(Error("its key is not an Ed25519 key of minisign (it does not begin with \"Ed\")"));
  PublicKey key;
  copyInto(key.ID, std::string_view(*bytes).substr(2, 8));
  copyInto(key.Key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<Signature, Error> ParseSignature(std::string_view text) {
  auto lines = splitLines(text, 4);
  if (!lines) return std::unexpected(lines.error());
  if (lines->size() != 4) return std::unexpected(Error(fmt::format("it has {} lines, not 4", lines->size())));
  if (auto said = comment((*lines)[0], kUntrusted, "first"); !said) return std::unexpected(said.error());
  auto trusted = comment((*lines)[2], kTrusted, "third");
  if (!trusted) return std::unexpected(trusted.error());
  auto bytes = decodeBase64((*lines)[1]);
  if (!bytes) return std::unexpected(Error::Wrap("its signature", bytes.error()));
  if (bytes->size() != 74)
    return std::unexpected(Error(fmt::format("its signature has {} bytes, not 74", bytes->size())));
  Signature signature;
  if (bytes->starts_with("ED"))
    signature.Prehashed = true;
  else if (bytes->starts_with("Ed"))
    signature.Prehashed = false;
  else
    return std::unexpected(Error("its signature is of no algorithm minisign makes (neither \"ED\" nor \"Ed\")"));
  copyInto(signature.ID, std::string_view(*bytes).substr(2, 8));
  copyInto(signature.Bytes, std::string_view(*bytes).substr(10, 64));
  signature.TrustedComment = std::string(*trusted);
  auto global = decodeBase64((*lines)[3]);
  if (!global) return std::unexpected(Error::Wrap("its global signature", global.error()));
  if (global->size() != 64)
    return std::unexpected(Error(fmt::format("its global signature has {} bytes, not 64", global->size())));
  copyInto(signature.Global, *global);
  return signature;
}

std::array<std::uint8_t, 64> Blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr);
  return digest;
}

std::expected<void, Error> Verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (key.ID != signature.ID)
    return std::unexpected(
        Error(fmt::format("it was signed by the key {}, not by {}", KeyIDText(signature.ID), KeyIDText(key.ID))));
  std::array<std::uint8_t, 64> hashed{};
  std::string_view message = data;
  if (signature.Prehashed) {
    hashed = Blake2b512(data);
    message = std::string_view(reinterpret_cast<const char*>(hashed.data()), hashed.size());
  }
  if (!ed25519Holds(key, signature.Bytes.data(), message))
    return std::unexpected(Error(fmt::format("its signature by the key {} does not match it", KeyIDText(key.ID))));
  std::string global(reinterpret_cast<const char*>(signature.Bytes.data()), signature.Bytes.size());
  global += signature.TrustedComment;
  if (!ed25519Holds(key, signature.Global.data(), global))
    return std::unexpected(
        Error(fmt::format("the trusted comment of its signature by the key {} was changed", KeyIDText(key.ID))));
  return {};
}

}  // namespace vek::base::minisign
