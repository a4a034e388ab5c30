// Bit-packing of unsigned 32-bit values at a fixed width, the codec of the postings' blocks.
//
//   PackLanes(values, width, words);        // 128 values -> 4 * width words
//   UnpackLanes(words, width, values);      // and back: SSE2 code from plain loops
//   PackSequential(values, n, width, out);  // any n values, bit after bit -> WordsFor(n, width)
//   UnpackSequential(words, n, width, values);
//   BitWidth(max_value);                    // 0 for 0, 32 for values of 2^31 and above
//   GapsToValues(values, n, before);        // gaps (minus 1) to the values they separate
//
// A full block of 128 values sits in four 32-bit lanes: value i in lane i % 4, at bit
// (i / 4) x width of the lane's stream, so lane l's word w is words[4 * w + l]. Each of the 32
// steps of the unpack shifts the four lanes by the same amount: with the width a template
// argument the loops unroll into straight SSE2 code (GCC -O2 and -O3 vectorise the four-lane
// inner loop). Values must fit their width (the packers mask nothing). Stateless; never throws.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_BIT_PACK_H_
#define VEVUVUVIRIV_NATIVE_INDEX_BIT_PACK_H_

#include <array>    // the dispatch table
#include <cstddef>  // size_t
#include <cstdint>  // uint32_t, uint64_t
#include <utility>  // std::index_sequence

#if defined(__SSE2__)
#include <emmintrin.h>  // GapsToValues
#endif

namespace vevu::index {

inline constexpr size_t kBlock = 128;  // values of a full block
inline constexpr size_t kLanes = 4;

// Returns the bits needed by `value` (0 for 0).
inline uint32_t BitWidth(uint32_t value) {
  return value == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(value));
}

// Returns the 32-bit words that `count` values of `width` bits take packed sequentially.
inline size_t WordsFor(size_t count, uint32_t width) { return (count * width + 31) / 32; }

namespace pack_detail {

template <uint32_t kWidth>
void UnpackLanesOf(const uint32_t* words, uint32_t* values) {
  if constexpr (kWidth == 0) {
    for (size_t i = 0; i < kBlock; ++i) values[i] = 0;
  } else {
    constexpr uint32_t kMask = kWidth == 32 ? ~0u : (1u << kWidth) - 1;
#pragma GCC unroll 32
    for (uint32_t step = 0; step < kBlock / kLanes; ++step) {
      const uint32_t bit = step * kWidth;
      const uint32_t word = bit / 32;
      const uint32_t shift = bit % 32;
      for (uint32_t lane = 0; lane < kLanes; ++lane) {
        uint32_t value = words[kLanes * word + lane] >> shift;
        // shift > 0 whenever the value runs into the next word, so 32 - shift < 32.
        if (shift + kWidth > 32) value |= words[kLanes * (word + 1) + lane] << (32 - shift);
        values[kLanes * step + lane] = value & kMask;
      }
    }
  }
}

using Unpacker = void (*)(const uint32_t*, uint32_t*);

template <size_t... kWidths>
constexpr std::array<Unpacker, sizeof...(kWidths)> MakeUnpackers(std::index_sequence<kWidths...>) {
  return {&UnpackLanesOf<static_cast<uint32_t>(kWidths)>...};
}

inline constexpr std::array<Unpacker, 33> kUnpackers =
    MakeUnpackers(std::make_index_sequence<33>());

}  // namespace pack_detail

// Packs kBlock values of at most `width` bits into kLanes * width words (cleared first).
inline void PackLanes(const uint32_t* values, uint32_t width, uint32_t* words) {
  for (size_t i = 0; i < kLanes * width; ++i) words[i] = 0;
  if (width == 0) return;
  for (uint32_t step = 0; step < kBlock / kLanes; ++step) {
    const uint32_t bit = step * width;
    const uint32_t word = bit / 32;
    const uint32_t shift = bit % 32;
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
      const uint32_t value = values[kLanes * step + lane];
      words[kLanes * word + lane] |= value << shift;
      if (shift + width > 32) words[kLanes * (word + 1) + lane] |= value >> (32 - shift);
    }
  }
}

// Unpacks what PackLanes packed at `width` (at most 32).
inline void UnpackLanes(const uint32_t* words, uint32_t width, uint32_t* values) {
  pack_detail::kUnpackers[width](words, values);
}

// Packs `count` values of at most `width` bits one after the other into WordsFor(count, width)
// words (cleared first).
inline void PackSequential(const uint32_t* values, size_t count, uint32_t width, uint32_t* words) {
  const size_t total = WordsFor(count, width);
  for (size_t i = 0; i < total; ++i) words[i] = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t bit = uint64_t{i} * width;
    const uint64_t shifted = uint64_t{values[i]} << (bit % 32);
    words[bit / 32] |= static_cast<uint32_t>(shifted);
    if (bit % 32 + width > 32) words[bit / 32 + 1] |= static_cast<uint32_t>(shifted >> 32);
  }
}

// Turns `count` gaps into the values they separate, in place: value i = `before` + 1 + gap 0
// + 1 + ... + gap i, modulo 2^32 (the postings' documents from gaps that leave out the 1 every
// step takes; `before` the document before the first, all ones for none). Four at a time in
// SSE2 registers (two shifted adds make the running sums within a register, the last sum is
// carried to the next), the serial chain of a plain loop cut to one add and a shuffle per four.
inline void GapsToValues(uint32_t* values, size_t count, uint32_t before) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi32(1);
  __m128i carry = _mm_set1_epi32(static_cast<int>(before));
  for (; i + 4 <= count; i += 4) {
    __m128i sums =
        _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i)), one);
    sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 4));
    sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 8));
    sums = _mm_add_epi32(sums, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), sums);
    carry = _mm_shuffle_epi32(sums, 0xFF);
  }
  if (i > 0) before = values[i - 1];
#endif
  for (; i < count; ++i) {
    before += values[i] + 1;
    values[i] = before;
  }
}

// Unpacks what PackSequential packed.
inline void UnpackSequential(const uint32_t* words, size_t count, uint32_t width,
                             uint32_t* values) {
  const uint64_t mask = (uint64_t{1} << width) - 1;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t bit = uint64_t{i} * width;
    uint64_t pair = words[bit / 32];
    if (bit % 32 + width > 32) pair |= uint64_t{words[bit / 32 + 1]} << 32;
    values[i] = static_cast<uint32_t>((pair >> (bit % 32)) & mask);
  }
}

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_BIT_PACK_H_
