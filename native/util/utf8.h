// UTF-8 of the native code and the bindings, every rule once: the encoder of code points, the
// lenient decoding of the segmenter (a sequence's length from its first byte, its continuation
// bytes taken unchecked) and the strict test of well-formed UTF-8 (the JSON parser's reports).
//
//   std::string out;
//   util::AppendUtf8(0x4F60, out);                          // out == "\xE4\xBD\xA0"
//   char room[3 * util::kMaxUtf8Bytes<char32_t>];
//   char* end = util::WriteUtf8(U"a\u00e9\u4f60", 3, room); // 6 bytes; nullptr at a surrogate
//   const size_t n = util::Utf8LeadLength(bytes[0]);        // 3 for 0xE4; 0 from 0xF8
//   const uint32_t c = util::DecodeUtf8Unchecked(bytes, n); // 0x4F60
//   util::WellFormedUtf8Length(bytes, left);                // 3, or 0 for no well-formed UTF-8
//
// Pure functions over the caller's memory: safe from any thread. A code point is written as the
// caller stores it (at most 0x10FFFF); only the array form looks for surrogates, which have no
// UTF-8 form.
#ifndef VEVUVUVIRIV_NATIVE_UTIL_UTF8_H_
#define VEVUVUVIRIV_NATIVE_UTIL_UTF8_H_

#include <cstddef>  // size_t
#include <cstdint>  // uint32_t
#include <string>   // AppendUtf8's output

namespace vevu::util {

// The most bytes the UTF-8 form of one code point stored as a Char takes.
template <class Char>
constexpr size_t kMaxUtf8Bytes = sizeof(Char) == 1   ? 2
                                 : sizeof(Char) == 2 ? 3
                                                     : 4;

// Writes the UTF-8 form of the code point `c` (not a surrogate, at most 0x10FFFF) at `out`,
// which has room for 4 bytes, and returns the end of what it wrote.
inline char* WriteUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Writes the UTF-8 form of the `length` code points at `chars` to `out`, which has room for
// length x kMaxUtf8Bytes<Char> bytes, and returns the end of what it wrote; returns nullptr, at
// the first surrogate, when they hold one.
template <class Char>
char* WriteUtf8(const Char* chars, size_t length, char* out) {
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = chars[i];
    if (sizeof(Char) > 1 && (c & ~uint32_t{0x7FF}) == 0xD800) return nullptr;
    out = WriteUtf8(c, out);
  }
  return out;
}

// Appends the UTF-8 form of the code point `c` (not a surrogate, at most 0x10FFFF) to `out`.
inline void AppendUtf8(uint32_t c, std::string& out) {
  char bytes[4];
  out.append(bytes, WriteUtf8(c, bytes));
}

// Returns the length of the sequence that `lead` starts, as a lenient decoder reads it: 1 below
// 0x80, 2 up to 0xDF (stray continuation bytes and the overlong leads 0xC0 and 0xC1 included),
// 3 up to 0xEF, 4 up to 0xF7; 0 from 0xF8, which starts no sequence.
constexpr size_t Utf8LeadLength(unsigned char lead) {
  return lead < 0x80 ? 1 : lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : lead <= 0xF7 ? 4 : 0;
}

// Returns the code point of the `n` bytes at `bytes` (n = Utf8LeadLength(bytes[0]), 1 to 4):
// the lead's value bits, then six bits of each continuation byte, which is not checked. Up to
// 0x1FFFFF: no range, surrogate or overlong check.
inline uint32_t DecodeUtf8Unchecked(const unsigned char* bytes, size_t n) {
  // One case per length rather than a loop: this runs once per code point of every text cut.
  switch (n) {
    case 1:
      return bytes[0];
    case 2:
      return (bytes[0] & 0x1Fu) << 6 | (bytes[1] & 0x3Fu);
    case 3:
      return (bytes[0] & 0x0Fu) << 12 | (bytes[1] & 0x3Fu) << 6 | (bytes[2] & 0x3Fu);
    default:
      return (bytes[0] & 0x07u) << 18 | (bytes[1] & 0x3Fu) << 12 | (bytes[2] & 0x3Fu) << 6 |
             (bytes[3] & 0x3Fu);
  }
}

// Returns the length of the well-formed UTF-8 sequence that starts the `left` bytes at `bytes`
// (no stray continuation byte, overlong form, surrogate or code point above 0x10FFFF, no
// sequence cut short), or 0 when they start none (or `left` is 0).
inline size_t WellFormedUtf8Length(const unsigned char* bytes, size_t left) {
  if (left == 0) return 0;
  const unsigned char lead = bytes[0];
  const size_t n = Utf8LeadLength(lead);
  if (n == 1) return 1;
  if (n == 0 || n > left || (n == 2 && lead < 0xC2) || lead > 0xF4) return 0;
  const unsigned char second = bytes[1];
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((bytes[i] & 0xC0u) != 0x80u) return 0;
  }
  return n;
}

}  // namespace vevu::util

#endif  // VEVUVUVIRIV_NATIVE_UTIL_UTF8_H_
