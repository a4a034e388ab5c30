// UTF-8 encoding of code points: the one encoder of the native code and the bindings.
//
//   std::string out;
//   util::AppendUtf8(0x4F60, out);                          // out == "\xE4\xBD\xA0"
//   char room[3 * util::kMaxUtf8Bytes<char32_t>];
//   char* end = util::WriteUtf8(U"a\u00e9\u4f60", 3, room); // 6 bytes; nullptr at a surrogate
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

}  // namespace vevu::util

#endif  // VEVUVUVIRIV_NATIVE_UTIL_UTF8_H_
