/*
 * Computes an unkeyed BLAKE2b digest in one call. Blake2b sets up the eight chain words, feeds the
 * data to compress in 128-byte blocks with a running byte count, and cuts the digest from the
 * words at the end. Exactly one compress call, the last, carries the final flag, even for empty
 * data.
 */
#include "vek/base/blake2b.hpp"

#include <array>
#include <cstring>

namespace vek::base {
namespace {

constexpr std::array<std::uint64_t, 8> kIV = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                              0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                              0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// One row per round, giving the order in which the message words are mixed in; the last two of the
// twelve rows repeat the first two.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// n must stay between 1 and 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Reads little-endian on any host by starting from the highest byte.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One compression of a 128-byte block; `counter` bytes hashed so far, `last` for the final block.
void compress(std::array<std::uint64_t, 8>& h, const std::uint8_t* block, std::uint64_t counter, bool last) {
  std::uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= counter;  // the counter's high word stays 0: no input here is 2^64 bytes long
  if (last) v[14] = ~v[14];
  auto mix = [&v](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  for (const auto& s : kSigma) {
    // Four column mixes, then four diagonal ones; the diagonals read what the columns wrote, so
    // the order matters.
    mix(0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

std::vector<std::uint8_t> Blake2b(std::string_view data, std::size_t length) {
  // A length out of range gives an empty vector, not an error.
  if (length == 0 || length > 64) return {};
  std::array<std::uint64_t, 8> h = kIV;
  h[0] ^= 0x01010000ULL ^ length;  // depth 1, fanout 1, no key
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  std::uint64_t counter = 0;
  // Every whole block but the last one; the last (possibly partial, possibly empty) is padded.
  while (left > 128) {
    // The count includes the block being compressed. Exactly 128 bytes skip this loop, so that
    // they go in as the final block.
    counter += 128;
    compress(h, bytes, counter, false);
    bytes += 128;
    left -= 128;
  }
  std::uint8_t block[128] = {};
  if (left > 0) std::memcpy(block, bytes, left);
  // Padding is not counted: 130 bytes give counts of 128 and then 130.
  counter += left;
  compress(h, block, counter, true);
  std::vector<std::uint8_t> out(length);
  // Words are written out little-endian: byte 9 is bits 8 to 15 of h[1].
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(h[i / 8] >> (8 * (i % 8)));
  return out;
}

}  // namespace vek::base
