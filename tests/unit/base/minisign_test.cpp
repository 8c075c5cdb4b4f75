// minisign's keys and signatures as the real tool writes them: a key pair made with
// `minisign -G -W`, the file "hello\n" signed with `minisign -S` (prehashed, its default) and
// with `minisign -S -l -t "my comment"` (legacy).

#include "vek/base/minisign.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "vek/base/blake2b.hpp"

namespace vek::base::minisign {
namespace {

// The ID in the comment line is what KeyIDText must give back for this key; the cases below also
// expect it in the message about a wrong signer.
const std::string kPublicKey =
    "untrusted comment: minisign public key C77F070978F9A182\n"
    "RWSCofl4CQd/x41EalX0ZTCQa8cySyYNBWQDAeNibXz8z2avZ5MQ8QaQ\n";
const std::string kData = "hello\n";
const std::string kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUSCofl4CQd/x3iv9AlOAn4N5/9guxfFvHEhVuGeY24r6nqf4tQZjDPT9WNjGz+JTokhp8yJLlkxNtu0PTqgbt78QZ4ODblYegs=\n"
    "trusted comment: timestamp:1797587422\tfile:f\thashed\n"
    "tj21uP3UF3PyGzpXEG2eTub9vreHuKVBEXbxyxKxsPUGXRl9Zy+XLoMKfaoDq+3i4tlk/hfcf1G7TXewnmviAQ==\n";
const std::string kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWSCofl4CQd/x8ueADdeK1FO12CNkb4S5whSG5LKHqDRSL1VlvHyPbUbA+l4hs2BKMWNEw6UUVJGg6cJimPK1j28iD4ALeX67w4=\n"
    "trusted comment: my comment\n"
    "1EZUQ7uFVzOytZBNSPe/cNb9x+v5mu+1urE5lfS5RmNI54/Pskn32Z/Hrk44tj6I/6EJu7qJqoU2kzGqo2SRAA==\n";
// Another key pair's public key (`minisign -G -W` again).
const std::string kOtherKey =
    "untrusted comment: minisign public key A7131E0B27B918B3\n"
    "RWSzGLknCx4Tp9cTYbhOoTIyMMBLomdcK8xPgeL44RnzBMu4YwgYFnLh\n";

// Secret keys as `minisign -G` writes them: protected by the password "correct horse" (scrypt),
// and unprotected (-W); each signed "hello\n" with `minisign -S`. Ed25519 is deterministic: the
// same key, data and trusted comment give the same file, byte for byte.
const std::string kProtectedKey =
    "untrusted comment: minisign encrypted secret key\n"
    "RWRTY0Iy5tIz5JukJ5pfc6owtQbiKpfX69w27ojaZ+"
    "aQmJ8GUCEAAAACAAAAAAAAAEAAAAAAaRvoSLSR6d70m3eG9QKceRz4gyje2V4ClAeRGgB0mfVTlx7jNkVeI5NypD9lAW18CaaMkDkjK7YwtdtQfoCS"
    "lyGnOiEaZgi7698YyeUbrBYAlDvAdt9ZKxkK4CpsdBwHxi9wVZ1HRR8=\n";
const std::string kProtectedPublicKey =
    "untrusted comment: minisign public key 71DFC754F11F950F\n"
    "RWQPlR/xVMffcaOQE8p+8SB0kNkpv2ezbDkPPAWW6mGfA3+xtjU4Juae\n";
const std::string kProtectedSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQPlR/xVMffcVzQvv8wq3cKSdnQ2spKR8rxKgtVoR6WXVUta/gMw6FEhC4O3Q2vMvZF2VRVxRfkhtgZsYXP6FHugP0p9vV9hQ0=\n"
    "trusted comment: timestamp:1797596042\tfile:f\thashed\n"
    "4jVVsgy2Ht82B2ItKloc/VuKd8FNPnk7jSi8FN8VwtCp6JXNZ124T+ube7TInYO7DPGF3eI+CPLwF2oi54PFAg==\n";
const std::string kOpenKey =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMOM+gPog+Mv9+"
    "xdgu50scK7uQNbEAjBqW2ZE0aihXDnBTRKaJVUNcD7qHConOV/"
    "BS4WsUwy8Bvtwa0A61IQKCuEG0jtOfvHKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
const std::string kOpenSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQw4z6A+iD4yzXivfZlE4an/ILPfDE3jx9aS9eDFC/YiSOBDcBWUhCONX6teU8o5na3AuRTnUecZCcBGDuRUZtDoNuR0rfZaQo=\n"
    "trusted comment: timestamp:1797596091\tfile:f\thashed\n"
    "igDhRhZLjh9weBL68oKZ0Y6TbwJwyg8BsmQwJOcj46bP7Coc4ockpbvX7u9m5PW8Tj+Lb2hEr+pQU39uFjqXDA==\n";

// Changes the first occurrence only, in its own copy of the text. `from` must occur: otherwise
// find gives npos and replace throws std::out_of_range, so a pattern that no longer fits its
// constant fails the test instead of leaving the text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Every line end as a Windows editor leaves it.
std::string withCarriageReturns(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(Minisign, SignaturesOfTheRealToolHoldInBothForms) {
  auto key = ParsePublicKey(kPublicKey);
  ASSERT_TRUE(key) << key.error().Text();
  // The ID is printed from its last byte to its first, in upper-case hex. The bytes 3B 4B 9E 75 A1
  // DD 7C 01 below therefore read 017CDDA1759E4B3B, and dropping the leading zero leaves 15
  // digits.
  EXPECT_EQ(KeyIDText(key->ID), "C77F070978F9A182");
  // As minisign prints it: no leading zeros.
  EXPECT_EQ(KeyIDText({0x3B, 0x4B, 0x9E, 0x75, 0xA1, 0xDD, 0x7C, 0x01}), "17CDDA1759E4B3B");
  for (const auto& [text, prehashed, comment] :
       {std::tuple{kPrehashed, true, std::string("timestamp:1797587422\tfile:f\thashed")},
        std::tuple{kLegacy, false, std::string("my comment")}}) {
    auto signature = ParseSignature(text);
    ASSERT_TRUE(signature) << signature.error().Text();
    EXPECT_EQ(signature->Prehashed, prehashed);
    // The parsed comment is the third line without its "trusted comment: " prefix and without its
    // line end; tabs within it stay.
    EXPECT_EQ(signature->TrustedComment, comment);
    // The caller passes the plain data for both forms. Verify has to learn from the signature
    // whether the data is hashed first.
    EXPECT_TRUE(Verify(*key, *signature, kData)) << comment;
    // Carriage returns as a Windows editor leaves them change nothing.
    EXPECT_TRUE(ParseSignature(withCarriageReturns(text)));
  }
  // The key's Base64 line alone is a key too (as `minisign -P` takes it).
  EXPECT_TRUE(ParsePublicKey("RWSCofl4CQd/x41EalX0ZTCQa8cySyYNBWQDAeNibXz8z2avZ5MQ8QaQ"));
}

// Each case spoils one thing and still has to parse, so the refusal comes from Verify and not from
// the reader.
TEST(Minisign, WhatIsChangedDoesNotVerify) {
  auto key = ParsePublicKey(kPublicKey);
  auto other = ParsePublicKey(kOtherKey);
  ASSERT_TRUE(key && other);
  struct Case {
    const char* name;
    std::string signature, data;
    // Points into `key` or `other`, which are declared before the table and outlive it. Both are
    // asserted to hold a key before their addresses are taken.
    const PublicKey* by;
    const char* said;
  };
  // A changed trusted comment leaves the signature over the data intact; only the global
  // signature, which covers that signature and the comment together, catches it. A changed data
  // signature breaks both, and the expected text shows that the mismatch with the data is the one
  // reported. With another key, the differing IDs are named instead.
  const Case cases[] = {
      {"the data", kPrehashed, "hello!\n", &*key, "does not match it"},
      {"the legacy data", kLegacy, "hellO\n", &*key, "does not match it"},
      {"the trusted comment", replaced(kPrehashed, "file:f", "file:g"), kData, &*key, "trusted comment"},
      {"another key", kPrehashed, kData, &*other, "signed by the key C77F070978F9A182, not by"},
      {"the signature", replaced(kPrehashed, "3iv9", "3iv8"), kData, &*key, "does not match it"},
  };
  for (const auto& c : cases) {
    auto signature = ParseSignature(c.signature);
    ASSERT_TRUE(signature) << c.name;
    auto verified = Verify(*c.by, *signature, c.data);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_NE(verified.error().Text().find(c.said), std::string::npos) << c.name << ": " << verified.error().Text();
  }
}

TEST(Minisign, EveryFieldIsReadStrictly) {
  struct Case {
    const char* name;
    std::string text;
    const char* said;
  };
  // Each text breaks one rule, and the message must name that rule. Cutting "ODbl" removes four
  // Base64 characters, or three bytes: still valid Base64, but 71 bytes, so only the length check
  // can refuse it. Cutting the global signature leaves 83 characters, which is no multiple of
  // four. The pattern "trusted comment: t" skips the first line, where an "s" follows, and so hits
  // the third.
  const Case signatures[] = {
      {"empty", "", "0 lines, not 4"},
      {"three lines", kPrehashed.substr(0, kPrehashed.rfind("tj21")), "3 lines, not 4"},
      {"five lines", kPrehashed + "more\n", "more than 4 lines"},
      {"no untrusted comment", replaced(kPrehashed, "untrusted comment: ", "comment: "), "first line"},
      {"no trusted comment", replaced(kPrehashed, "trusted comment: t", "t"), "third line"},
      {"a comment too long", replaced(kPrehashed, "hashed", std::string(1100, 'x')), "longer than 1024"},
      {"not Base64", replaced(kPrehashed, "RUSC", "RU*C"), "'*' where Base64"},
      {"a cut signature", replaced(kPrehashed, "ODblYegs=", "Yegs="), "not 74"},
      {"another algorithm", replaced(kPrehashed, "RUSC", "RVSC"), "neither \"ED\" nor \"Ed\""},
      {"a cut global signature", replaced(kPrehashed, "mviAQ==", "mv"), "Base64 of a whole number"},
  };
  for (const auto& c : signatures) {
    auto parsed = ParseSignature(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().Text().find(c.said), std::string::npos) << c.name << ": " << parsed.error().Text();
  }
  // A whole signature file is refused for its four lines, before its content matters. The cut key
  // loses two of its 56 characters and is no whole Base64 any more, while the changed algorithm
  // keeps the length and is caught by its first bytes.
  const Case keys[] = {
      {"empty", "", "empty"},
      {"three lines", kPublicKey + "more\n", "more than 2 lines"},
      {"no comment", replaced(kPublicKey, "untrusted comment: ", "# "), "first line"},
      {"a signature instead", kPrehashed, "more than 2 lines"},
      {"a cut key", replaced(kPublicKey, "QaQ", "Q"), "Base64"},
      {"no Ed25519 key", replaced(kPublicKey, "RWSC", "RVSC"), "does not begin with \"Ed\""},
  };
  for (const auto& c : keys) {
    auto parsed = ParsePublicKey(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().Text().find(c.said), std::string::npos) << c.name << ": " << parsed.error().Text();
  }
}

// What the program signs, the tool would have signed the same way: one signature file, byte for
// byte, from a protected and from an unprotected key.
TEST(Minisign, SignsAsTheRealToolSigns) {
  auto pub = ParsePublicKey(kProtectedPublicKey);
  ASSERT_TRUE(pub);
  for (const auto& [keyText, password, signatureText] :
       {std::tuple{kProtectedKey, "correct horse", kProtectedSignature}, std::tuple{kOpenKey, "", kOpenSignature}}) {
    // Parsing needs no password: whether the key is protected is already known from the file,
    // before OpenSecretKey is called.
    auto file = ParseSecretKeyFile(keyText);
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ(file->Protected, !std::string(password).empty());
    auto key = OpenSecretKey(*file, password);
    ASSERT_TRUE(key) << key.error().Text();
    auto expected = ParseSignature(signatureText);
    ASSERT_TRUE(expected);
    // The trusted comment is taken from the expected file because it holds a timestamp and is
    // itself signed. Any other comment would change both the third and the fourth line.
    auto signature = Sign(*key, kData, expected->TrustedComment);
    ASSERT_TRUE(signature) << signature.error().Text();
    // Compares the whole file, so the wording of the untrusted comment and the final newline count
    // as well.
    EXPECT_EQ(*signature, signatureText);
    EXPECT_TRUE(Verify(key->Public(), *expected, kData));
    if (file->Protected) {
      EXPECT_EQ(key->Public().Key, pub->Key);
    }
    // A line break in the comment would give the file a fifth line, which ParseSignature refuses,
    // so Sign must not write one.
    EXPECT_FALSE(Sign(*key, kData, "two\nlines"));
  }
}

TEST(Minisign, SecretKeysAreReadStrictlyAndAWrongPasswordOpensNothing) {
  auto wrong = OpenSecretKey(*ParseSecretKeyFile(kProtectedKey), "correct horse battery");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "the password does not open it (or its key ID is not its key's)");
  struct Case {
    const char* name;
    std::string text;
    const char* said;
  };
  const Case cases[] = {
      {"a public key", kPublicKey, "not the 158 of a secret key"},
      {"one line", kOpenKey.substr(kOpenKey.find('\n') + 1), "1 lines, not 2"},
      {"another derivation", replaced(kOpenKey, "RWQAAEIy", "RWRYY0Iy"), "neither scrypt nor none"},
      {"another checksum", replaced(kOpenKey, "RWQAAEIy", "RWQAAEIz"), "not BLAKE2b"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseSecretKeyFile(c.text);
    auto opened = parsed ? OpenSecretKey(*parsed, "correct horse") : std::unexpected(parsed.error());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_NE(opened.error().Text().find(c.said), std::string::npos) << c.name << ": " << opened.error().Text();
  }
  // A derivation beyond what minisign -G writes is not attempted, whether it asks for a TiB or
  // for weeks of work (scrypt's p follows the opslimit), and says what it asked.
  struct Limits {
    std::uint64_t ops, mem;
    const char* said;
  } limits[] = {
      {std::uint64_t{1} << 40, std::uint64_t{1} << 40, "opslimit 1099511627776 of at most 33554432"},
      {std::uint64_t{1} << 50, 1073741824, "opslimit 1125899906842624 of at most 33554432, memlimit 1073741824"},
      {33554432, std::uint64_t{1} << 31, "memlimit 2147483648 of at most 1073741824"},
  };
  for (const auto& l : limits) {
    auto hungry = ParseSecretKeyFile(kProtectedKey);
    ASSERT_TRUE(hungry);
    hungry->OpsLimit = l.ops;
    hungry->MemLimit = l.mem;
    auto refused = OpenSecretKey(*hungry, "correct horse");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("more than minisign -G writes"), std::string::npos) << refused.error().Text();
    EXPECT_NE(refused.error().Text().find(l.said), std::string::npos) << refused.error().Text();
  }
  // Another key ID in a protected key: the checksum tells (minisign -W writes an unprotected key
  // without one).
  auto renamed = ParseSecretKeyFile(kProtectedKey);
  ASSERT_TRUE(renamed);
  renamed->Sealed[3] ^= 0x40;
  auto misnamed = OpenSecretKey(*renamed, "correct horse");
  ASSERT_FALSE(misnamed);
  EXPECT_NE(misnamed.error().Text().find("its key ID is not its key's"), std::string::npos) << misnamed.error().Text();
  // The bytes of an unprotected key changed: no whole key.
  auto spoiled = ParseSecretKeyFile(replaced(kOpenKey, "u50s", "u51s"));
  ASSERT_TRUE(spoiled);
  EXPECT_FALSE(OpenSecretKey(*spoiled, ""));
}

// BLAKE2b of any length against the published values and against OpenSSL's BLAKE2b-512, over
// inputs around the block size.
TEST(Blake2b, MatchesTheKnownDigestsAndOpenSSL) {
  auto hex = [](const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  EXPECT_EQ(hex(Blake2b("", 32)), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(hex(Blake2b("abc", 64)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8db"
            "f1925ab92386edd4009923");
  for (std::size_t size : {0, 1, 127, 128, 129, 255, 256, 257, 1000}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    auto ours = Blake2b(data, 64);
    auto theirs = Blake2b512(data);
    EXPECT_EQ(ours, std::vector<std::uint8_t>(theirs.begin(), theirs.end())) << size;
  }
  EXPECT_TRUE(Blake2b("x", 0).empty());
  EXPECT_TRUE(Blake2b("x", 65).empty());
}

}  // namespace
}  // namespace vek::base::minisign
