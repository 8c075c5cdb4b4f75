/*
 * Parses minisign public keys, signatures and secret key files, checks signatures against data and
 * makes new ones. Text passes through one chain: it is split into lines, the comment prefixes are
 * checked, the Base64 is decoded, the exact byte count is required, and then fixed offsets are
 * copied into the result. Parsing proves the form alone; a signature means something after Verify,
 * and a secret key file must go through OpenSecretKey before Sign can use it. Sign builds the
 * layout that ParseSignature reads back and that Verify recomputes, so a change to one needs the
 * same change in the others. OpenSSL does the Ed25519, scrypt and 64-byte BLAKE2b work.
 */
#include "vek/base/minisign.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "vek/base/blake2b.hpp"

namespace vek::base::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// The trailing space belongs to the prefix, which makes it 17 bytes; Sign's limit of 1007 bytes
// for the comment text is 1024 - 17.
constexpr std::string_view kTrusted = "trusted comment: ";
// minisign's own limit on a comment line.
constexpr std::size_t kCommentLimit = 1024;

// Standard Base64 with its padding, nothing else; the bytes it stands for.
std::expected<std::string, Error> decodeBase64(std::string_view text) {
  // The upper bound keeps the buffer small and the later cast of the length to int in range. Empty
  // text is refused here, so callers need no check for it.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096)
    return std::unexpected(
        Error(fmt::format("it is no Base64 of a whole number of blocks ({} characters)", text.size())));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Padding may stand only in the last two places, and a "=" in the last but one needs another
    // after it: "QQ==" passes, "Q===" and "QQ=A" do not.
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    // Checking each character first also refuses blanks and line ends, which EVP_DecodeBlock would
    // otherwise trim at the ends of the text. The cast matters because isalnum is undefined for
    // negative char values.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || padding))
      return std::unexpected(Error(fmt::format("it has the character '{}' where Base64 is expected", c)));
  }
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(Error("its Base64 does not decode"));
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of 3 and the padding
  // has to be taken off. A 74-byte signature is 100 characters with one "=": 75 bytes are reported
  // and 75 - 1 = 74 are kept.
  size -= text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// The file's lines without their line ends; at most `most`, the last one may lack its end.
std::expected<std::vector<std::string_view>, Error> splitLines(std::string_view text, std::size_t most) {
  // The views point into `text`, so they are valid only as long as the caller's buffer is.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Checked inside the loop, so a huge input stops at one line over the limit instead of being
    // split to its end.
    if (lines.size() > most) return std::unexpected(Error(fmt::format("it has more than {} lines", most)));
    if (end == std::string_view::npos) break;
    // A final line end leaves `text` empty and adds no line: "a\nb" and "a\nb\n" both give two
    // lines, while "a\n\n" gives "a" and an empty one.
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Returns what follows the prefix, as a view into `line`. The limit applies to the whole line,
// prefix included; `which` serves the error text alone.
std::expected<std::string_view, Error> comment(std::string_view line, std::string_view prefix, const char* which) {
  if (!line.starts_with(prefix))
    return std::unexpected(Error(fmt::format("its {} line does not begin with \"{}\"", which, prefix)));
  if (line.size() > kCommentLimit)
    return std::unexpected(Error(fmt::format("its {} line is longer than {} bytes", which, kCommentLimit)));
  return line.substr(prefix.size());
}

// Reads exactly N bytes without a bounds check, so `from` must hold at least that many. The
// parsers ensure this by comparing the decoded size with the exact layout size before they copy.
template <std::size_t N>
void copyInto(std::array<std::uint8_t, N>& to, std::string_view from) {
  for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

// This deleter and the next let unique_ptr free the OpenSSL objects on each early return.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `signature` must point to 64 bytes. A failure inside OpenSSL gives false, just like a signature
// that does not match.
bool ed25519Holds(const PublicKey& key, const std::uint8_t* signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.Key.data(), key.Key.size()));
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses an
  // explicit digest for it and takes the message in one call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result is compared with 1 because OpenSSL can report errors as negative values, which
  // would count as true in a plain test.
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::string KeyIDText(const KeyID& id) {
  // minisign prints the ID as a little-endian number in %llX, without leading zeros; operators
  // compare what we say with what the tool and the key file's comment say.
  std::uint64_t number = 0;
  // Starts from the last byte, the most significant one: an ID of 01 02 followed by six zero bytes
  // becomes 0x0201 and is printed as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) number = (number << 8) | *it;
  return fmt::format("{:X}", number);
}

// Accepts the two-line key file as well as the bare Base64 line, so the key is taken from the last
// line and the comment is checked only when there are two.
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
  // The 42 bytes are 2 for the algorithm, 8 for the key ID and 32 for the Ed25519 public key.
  copyInto(key.ID, std::string_view(*bytes).substr(2, 8));
  copyInto(key.Key, std::string_view(*bytes).substr(10, 32));
  return key;
}

// The four lines are the untrusted comment, the signature, the trusted comment and the global
// signature. Nothing is verified here: the trusted comment proves nothing until Verify has
// accepted the result.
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
  // The case of the second letter decides what was signed: "ED" means the BLAKE2b-512 digest of
  // the data, "Ed" the data itself. Verify chooses its message by this flag.
  if (bytes->starts_with("ED"))
    signature.Prehashed = true;
  else if (bytes->starts_with("Ed"))
    signature.Prehashed = false;
  else
    return std::unexpected(Error("its signature is of no algorithm minisign makes (neither \"ED\" nor \"Ed\")"));
  // The 74 bytes are 2 for the algorithm, 8 for the key ID and 64 for the signature.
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

// Succeeds only when the key IDs agree and both signatures hold, the one over the data and the
// global one over the trusted comment.
std::expected<void, Error> Verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  // Comparing the IDs first lets the error name the key that is needed, instead of reporting a
  // mismatch that looks like altered data. The ID is a label; the proof comes from the checks
  // below.
  if (key.ID != signature.ID)
    return std::unexpected(
        Error(fmt::format("it was signed by the key {}, not by {}", KeyIDText(signature.ID), KeyIDText(key.ID))));
  // Declared outside the branch because `message` may view it until the check below has run.
  std::array<std::uint8_t, 64> hashed{};
  std::string_view message = data;
  if (signature.Prehashed) {
    hashed = Blake2b512(data);
    message = std::string_view(reinterpret_cast<const char*>(hashed.data()), hashed.size());
  }
  if (!ed25519Holds(key, signature.Bytes.data(), message))
    return std::unexpected(Error(fmt::format("its signature by the key {} does not match it", KeyIDText(key.ID))));
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix. That ties the comment to this one signature, so it cannot be moved to another.
  std::string global(reinterpret_cast<const char*>(signature.Bytes.data()), signature.Bytes.size());
  global += signature.TrustedComment;
  if (!ed25519Holds(key, signature.Global.data(), global))
    return std::unexpected(
        Error(fmt::format("the trusted comment of its signature by the key {} was changed", KeyIDText(key.ID))));
  return {};
}

namespace {

std::string encodeBase64(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text, and the resize drops
  // it again: 74 bytes need 4 * 25 + 1 = 101, of which 100 are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Needs at least 8 bytes. The bytes 00 00 00 02 followed by four zero bytes give 0x02000000, which
// is 33554432.
std::uint64_t littleEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// The scrypt parameters libsodium's crypto_pwhash_scryptsalsa208sha256 (which minisign calls)
// picks for an opslimit and a memlimit.
struct ScryptParameters {
  std::uint64_t N = 0;
  std::uint32_t R = 8;
  std::uint32_t P = 1;
};
// With an opslimit of 33554432 and a memlimit of 1073741824, memLimit / 32 equals the opslimit, so
// memory decides: maxN is 1073741824 / 1024 = 1048576, N becomes 2^20, and P is (8388608 /
// 1048576) / 8 = 1. Any deviation from libsodium's choice yields another key stream, and the right
// password would no longer open the file.
ScryptParameters scryptParameters(std::uint64_t opsLimit, std::uint64_t memLimit) {
  ScryptParameters out;
  opsLimit = std::max<std::uint64_t>(opsLimit, 32768);
  // When the operations are the tighter limit they set N and P stays 1; otherwise memory sets N
  // and P uses up the operations that remain.
  std::uint64_t maxN = opsLimit < memLimit / 32 ? opsLimit / (out.R * 4) : memLimit / (out.R * 128);
  unsigned log2 = 1;
  // Stops at the first power of two above half of maxN, which is the largest one not above maxN
  // once maxN is at least 2: for 5 that is 4. N is never below 2, even for a memlimit of 0.
  for (; log2 < 63; ++log2)
    if ((std::uint64_t{1} << log2) > maxN / 2) break;
  out.N = std::uint64_t{1} << log2;
  if (!(opsLimit < memLimit / 32)) {
    // The cap keeps R * P below 2^30, the bound scrypt itself sets.
    std::uint64_t maxRP = std::min<std::uint64_t>((opsLimit / 4) / out.N, 0x3fffffff);
    out.P = static_cast<std::uint32_t>(maxRP) / out.R;
  }
  return out;
}

// More than minisign's own keys ask for (1 GiB), and less than a hostile file could.
constexpr std::uint64_t kScryptMemoryLimit = std::uint64_t{2} << 30;
// What minisign -G writes (libsodium's "sensitive" limits): a file asking for more would make the
// derivation run for as long as it likes (its opslimit sets scrypt's p), so it is refused.
constexpr std::uint64_t kMinisignOpsLimit = 33554432;
constexpr std::uint64_t kMinisignMemLimit = 1073741824;

// Derives 104 bytes, one for each byte of `Sealed`, which OpenSecretKey then XORs with them.
std::expected<std::array<std::uint8_t, 104>, Error> scryptStream(const SecretKeyFile& file, std::string_view password) {
  // Both numbers come from the file, so they are bounded before any arithmetic or allocation
  // depends on them.
  if (file.OpsLimit > kMinisignOpsLimit || file.MemLimit > kMinisignMemLimit)
    return std::unexpected(Error(fmt::format(
        "its password derivation asks for more than minisign -G writes (opslimit {} of at most {}, memlimit {} of "
        "at most {})",
        file.OpsLimit, kMinisignOpsLimit, file.MemLimit, kMinisignMemLimit)));
  const ScryptParameters params = scryptParameters(file.OpsLimit, file.MemLimit);
  // scrypt's table takes 128 * R * N bytes, with some working blocks and P input blocks on top.
  // For N = 2^20, R = 8 and P = 1 this is 1 GiB and 3 KiB.
  const std::uint64_t memory =
      std::uint64_t{128} * params.R * (params.N + 2) + std::uint64_t{128} * params.R * params.P;
  if (params.P == 0 || memory > kScryptMemoryLimit)
    return std::unexpected(
        Error(fmt::format("its password derivation asks for {} MiB of memory, more than the {} "
                          "this program gives it",
                          memory >> 20, kScryptMemoryLimit >> 20)));
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr), EVP_KDF_free);
  // A failed fetch leaves the context null as well, so the one test below covers both steps.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(Error("scrypt is not available from OpenSSL"));
  // OpenSSL refuses a derivation that needs more than its memory limit, so the limit is set to the
  // computed need plus 1 MiB of slack.
  std::uint64_t n = params.N, maxMemory = memory + (std::uint64_t{1} << 20);
  std::uint32_t r = params.R, p = params.P;
  // The parameter list holds pointers to non-const data, not values. Hence the local copies, which
  // must live until EVP_KDF_derive returns.
  auto salt = file.Salt;
  std::string secret(password);
  OSSL_PARAM list[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, secret.data(), secret.size()),
                       OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
                       OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
                       OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
                       OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
                       OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMemory),
                       OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 104> stream{};
  const bool derived = EVP_KDF_derive(ctx.get(), stream.data(), stream.size(), list) == 1;
  // Wipes the local copy of the password before the result is looked at, so the failure path
  // leaves none behind either. The caller's own copy remains the caller's to wipe.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!derived) return std::unexpected(Error("scrypt failed on its password"));
  return stream;
}

std::expected<std::array<std::uint8_t, 64>, Error> ed25519Sign(const SecretKey& key, std::string_view message) {
  // Only the first 32 of the 64 key bytes, the seed, go to OpenSSL; the other 32 are the public
  // key.
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.Bytes.data(), 32));
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  std::size_t size = signature.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      size != signature.size())
    return std::unexpected(Error("OpenSSL cannot sign with the key"));
  return signature;
}

}  // namespace

// Takes the file apart without a password. The 158 bytes are three 2-byte tags, a 32-byte salt,
// two 8-byte limits and 104 bytes that are still encrypted when the key is protected.
std::expected<SecretKeyFile, Error> ParseSecretKeyFile(std::string_view text) {
  auto lines = splitLines(text, 2);
  if (!lines) return std::unexpected(lines.error());
  if (lines->size() != 2) return std::unexpected(Error(fmt::format("it has {} lines, not 2", lines->size())));
  if (auto said = comment(lines->front(), kUntrusted, "first"); !said) return std::unexpected(said.error());
  auto bytes = decodeBase64(lines->back());
  if (!bytes) return std::unexpected(Error::Wrap("its key", bytes.error()));
  if (bytes->size() != 158)
    return std::unexpected(Error(fmt::format("its key has {} bytes, not the 158 of a secret key", bytes->size())));
  const std::string_view b(*bytes);
  if (!b.starts_with("Ed"))
    return std::unexpected(Error("its key is not an Ed25519 key of minisign (it does not begin with \"Ed\")"));
  SecretKeyFile file;
  // The explicit length in the second comparison is needed: a plain literal would end at its first
  // NUL and compare as empty.
  if (b.substr(2, 2) == "Sc")
    file.Protected = true;
  else if (b.substr(2, 2) == std::string_view("\0\0", 2))
    file.Protected = false;
  else
    return std::unexpected(Error("its key is protected in a way minisign does not use (neither scrypt nor none)"));
  if (b.substr(4, 2) != "B2") return std::unexpected(Error("its checksum is not BLAKE2b (\"B2\")"));
  copyInto(file.Salt, b.substr(6, 32));
  file.OpsLimit = littleEndian(b.substr(38, 8));
  file.MemLimit = littleEndian(b.substr(46, 8));
  copyInto(file.Sealed, b.substr(54, 104));
  return file;
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not read
// again. The string keeps its length.
void SecureWipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

// The early returns of OpenSecretKey rely on this to wipe a key that was already copied but then
// refused.
SecretKey::~SecretKey() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }

// Copies the stored second half instead of deriving it; OpenSecretKey has checked that it belongs
// to the seed.
PublicKey SecretKey::Public() const {
  PublicKey key;
  key.ID = ID;
  std::copy(Bytes.begin() + 32, Bytes.end(), key.Key.begin());
  return key;
}

// Turns the 104 sealed bytes into the key ID (8), the seed with its public key (64) and the
// checksum (32). The password is ignored when the file is not protected.
std::expected<SecretKey, Error> OpenSecretKey(const SecretKeyFile& file, std::string_view password) {
  std::array<std::uint8_t, 104> opened = file.Sealed;
  if (file.Protected) {
    auto stream = scryptStream(file, password);
    if (!stream) return std::unexpected(stream.error());
    // XOR with the wrong stream still gives 104 bytes, just meaningless ones, so a wrong password
    // shows only in the checks below.
    for (std::size_t i = 0; i < opened.size(); ++i) opened[i] ^= (*stream)[i];
    OPENSSL_cleanse(stream->data(), stream->size());
  }
  SecretKey key;
  std::copy(opened.begin(), opened.begin() + 8, key.ID.begin());
  std::copy(opened.begin() + 8, opened.begin() + 72, key.Bytes.begin());
  // The checksum covers the algorithm, the key ID and the key: a wrong password, or an ID that
  // is not the key's, breaks it.
  std::string covered = "Ed";
  covered.append(reinterpret_cast<const char*>(opened.data()), 72);
  const auto sum = Blake2b(covered, 32);
  // minisign -W writes an unprotected key with a checksum of zeros: there is nothing to hold it to.
  const bool unsummed =
      !file.Protected && std::all_of(opened.begin() + 72, opened.end(), [](auto b) { return b == 0; });
  // Worked out before the buffers are wiped, and the wipe comes before the branch so that it
  // happens on success and refusal alike.
  const bool whole = unsummed || std::equal(sum.begin(), sum.end(), opened.begin() + 72);
  OPENSSL_cleanse(covered.data(), covered.size());
  OPENSSL_cleanse(opened.data(), opened.size());
  if (!whole)
    return std::unexpected(Error(file.Protected ? "the password does not open it (or its key ID is not its key's)"
                                                : "its checksum does not hold (its key ID is not its key's)"));
  // The seed's public key is the one stored beside it, unless the password was wrong.
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.Bytes.data(), 32));
  // For an unprotected key with a zero checksum, this comparison is the only check on the key
  // bytes.
  std::array<std::uint8_t, 32> derived{};
  std::size_t size = derived.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), derived.data(), &size) != 1 ||
      !std::equal(derived.begin(), derived.end(), key.Bytes.begin() + 32))
    return std::unexpected(Error(file.Protected ? "the password does not open it" : "it holds no whole key"));
  return key;
}

// Returns the complete text of a signature file, in the prehashed form. The untrusted first line
// is covered by neither signature.
std::expected<std::string, Error> Sign(const SecretKey& key, std::string_view data, std::string_view trustedComment) {
  // A line break would split the comment and give the file more than the four lines ParseSignature
  // accepts; a longer comment would exceed its line limit.
  if (trustedComment.find_first_of("\r\n") != std::string_view::npos ||
      trustedComment.size() + kTrusted.size() > kCommentLimit)
    return std::unexpected(Error("a trusted comment is one line of at most 1007 bytes"));
  const auto hashed = Blake2b512(data);
  auto signature = ed25519Sign(key, std::string_view(reinterpret_cast<const char*>(hashed.data()), hashed.size()));
  if (!signature) return std::unexpected(signature.error());
  // Same bytes in the same order as in Verify: the signature first, then the comment without its
  // prefix.
  std::string global(reinterpret_cast<const char*>(signature->data()), signature->size());
  global += trustedComment;
  auto globalSignature = ed25519Sign(key, global);
  if (!globalSignature) return std::unexpected(globalSignature.error());
  // The tag has to be "ED" because the digest was signed, not the data; with "Ed" Verify would
  // check against the raw data and fail.
  std::string bytes = "ED";
  bytes.append(reinterpret_cast<const char*>(key.ID.data()), key.ID.size());
  bytes.append(reinterpret_cast<const char*>(signature->data()), signature->size());
  return fmt::format("{}signature from minisign secret key\n{}\n{}{}\n{}\n", kUntrusted, encodeBase64(bytes), kTrusted,
                     trustedComment,
                     encodeBase64(std::string_view(reinterpret_cast<const char*>(globalSignature->data()), 64)));
}

}  // namespace vek::base::minisign
