// MurmurHash3, x86 32-bit variant: the hash that turns a token's text into the unsigned 32-bit
// index under which vector stores keep its weight.
//
//   uint32_t index = vevu::util::Murmur3X86_32("北京");     // seed 0
//   uint32_t other = vevu::util::Murmur3X86_32("abc", 42);  // another seed
//
// Written from the published description of the algorithm (public domain): 4-byte blocks read
// little-endian whatever the machine's byte order, so every machine gives the same index. A pure
// function of its arguments: safe to call from any number of threads; it keeps no state and
// throws nothing.
#ifndef VEVUVUVIRIV_NATIVE_UTIL_MURMUR3_H_
#define VEVUVUVIRIV_NATIVE_UTIL_MURMUR3_H_

#include <cstddef>      // size_t
#include <cstdint>      // uint32_t
#include <string_view>  // the bytes to hash

namespace vevu::util {
namespace detail {

constexpr uint32_t RotateLeft(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Reads four bytes as a little-endian number.
inline uint32_t LoadLittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The block scrambling step, applied to every full block and to the zero-padded tail.
constexpr uint32_t ScrambleBlock(uint32_t k) {
  constexpr uint32_t kC1 = 0xcc9e2d51;
  constexpr uint32_t kC2 = 0x1b873593;
  return RotateLeft(k * kC1, 15) * kC2;
}

// The finalisation mix: every input bit reaches every output bit.
constexpr uint32_t FinalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace detail

// Returns MurmurHash3_x86_32 of `bytes` with `seed`. The length enters the hash modulo 2^32,
// as in the reference description.
inline uint32_t Murmur3X86_32(std::string_view bytes, uint32_t seed = 0) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t length = bytes.size();
  const size_t blocks = length / 4;
  uint32_t h = seed;
  for (size_t i = 0; i < blocks; ++i) {
    h ^= detail::ScrambleBlock(detail::LoadLittleEndian32(data + 4 * i));
    h = detail::RotateLeft(h, 13) * 5 + 0xe6546b64;
  }
  const unsigned char* tail = data + 4 * blocks;
  uint32_t k = 0;
  switch (length & 3) {
    case 3:
      k ^= uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k ^= uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k ^= uint32_t{tail[0]};
      h ^= detail::ScrambleBlock(k);
      break;
    default:
      break;
  }
  return detail::FinalMix(h ^ static_cast<uint32_t>(length));
}

}  // namespace vevu::util

#endif  // VEVUVUVIRIV_NATIVE_UTIL_MURMUR3_H_
