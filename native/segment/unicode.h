// Lenient UTF-8 decoding and the position records every segmenter hands on.
//
//   RuneStrArray runes;
//   if (DecodeRunesInString(std::string("a\xE4\xBD\xA0"), runes)) {
//     // runes[1]: rune 0x4F60, byte_offset 1, byte_length 3, rune_offset 1
//   }
//   std::vector<WordRange> ranges{WordRange(runes.begin() + 1, runes.begin() + 1)};
//   std::vector<Word> words;
//   GetWordsFromWordRanges(sentence, ranges, words);  // words[0].text == "\xE4\xBD\xA0"
//
// Positions are carried twice: in bytes into the source string and in code points into the
// decoded sequence.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_UNICODE_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_UNICODE_H_

#include <cstddef>  // size_t
#include <cstdint>  // uint32_t
#include <string>   // UTF-8 byte strings
#include <utility>  // std::move
#include <vector>   // word lists

#include "native/util/local_vector.h"  // decoded sequences
#include "native/util/utf8.h"          // Utf8LeadLength, DecodeUtf8Unchecked

namespace vevu::segment {

// One code point as decoded; not validated against the Unicode range (up to 0x1FFFFF).
using Rune = uint32_t;

// One decoded code point and where it lies in the source and in the decoded sequence.
struct RuneStr {
  Rune rune;
  uint32_t byte_offset;  // offset of its first byte in the source
  uint32_t byte_length;  // 1 to 4
  uint32_t rune_offset;  // index in the decoded sequence
  uint32_t rune_length;  // always 1
};

using RuneStrArray = util::LocalVector<RuneStr>;
using RuneArray = util::LocalVector<Rune>;

// A word as an inclusive span [left, right] of one decoded sequence; owns nothing and is valid
// only while that sequence lives.
struct WordRange {
  WordRange() = default;
  WordRange(const RuneStr* l, const RuneStr* r) : left(l), right(r) {}

  const RuneStr* left = nullptr;
  const RuneStr* right = nullptr;
};

// A word as output: its bytes (a copy) and its position in the source.
struct Word {
  Word() = default;
  Word(std::string t, uint32_t bo, uint32_t ro, uint32_t rl)
      : text(std::move(t)), byte_offset(bo), rune_offset(ro), rune_length(rl) {}

  std::string text;
  uint32_t byte_offset = 0;
  uint32_t rune_offset = 0;
  uint32_t rune_length = 0;
};

namespace detail {

// Decodes `len` bytes at `s`, calling `emit(rune, byte_offset, byte_length)` per code point:
// util::Utf8LeadLength and util::DecodeUtf8Unchecked, lead bytes below 0xF8 taken with their
// continuation bytes unchecked. Returns false at a lead byte of 0xF8 or above or a sequence cut
// off by the end of the input (code points before it have been emitted).
template <class Emit>
inline bool DecodeUtf8(const char* s, size_t len, Emit&& emit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  for (size_t p = 0; p < len;) {
    const size_t n = util::Utf8LeadLength(bytes[p]);
    if (n == 0 || n > len - p) return false;
    emit(util::DecodeUtf8Unchecked(bytes + p, n), static_cast<uint32_t>(p),
         static_cast<uint32_t>(n));
    p += n;
  }
  return true;
}

}  // namespace detail

// Decodes `len` bytes at `s` into `runes`, replacing its content. Lead bytes below 0xF8 are taken
// with their continuation bytes unchecked (overlong forms, surrogates and stray continuation
// bytes pass). Returns false, with `runes` empty, on a lead byte of 0xF8 or above or a sequence
// cut off by the end of the input.
inline bool DecodeRunesInString(const char* s, size_t len, RuneStrArray& runes) {
  runes.clear();
  if (len / 2 > util::LOCAL_VECTOR_INLINE_CAPACITY) runes.reserve(len / 2);
  uint32_t k = 0;
  const bool ok = detail::DecodeUtf8(s, len, [&](Rune rune, uint32_t offset, uint32_t n) {
    runes.push_back(RuneStr{rune, offset, n, k++, 1});
  });
  if (!ok) runes.clear();
  return ok;
}

// Decodes into bare code points, replacing the content of `runes`; on failure `runes` is empty.
inline bool DecodeRunesInString(const char* s, size_t len, RuneArray& runes) {
  runes.clear();
  const bool ok = detail::DecodeUtf8(
      s, len, [&](Rune rune, uint32_t /*offset*/, uint32_t /*n*/) { runes.push_back(rune); });
  if (!ok) runes.clear();
  return ok;
}

inline bool DecodeRunesInString(const std::string& s, RuneStrArray& runes) {
  return DecodeRunesInString(s.data(), s.size(), runes);
}

inline bool DecodeRunesInString(const std::string& s, RuneArray& runes) {
  return DecodeRunesInString(s.data(), s.size(), runes);
}

// Appends to `words` one Word per range, in order; `words` is not cleared. Requires every range
// to come from decoding `s`.
inline void GetWordsFromWordRanges(const std::string& s, const std::vector<WordRange>& ranges,
                                   std::vector<Word>& words) {
  for (const WordRange& range : ranges) {
    const uint32_t byte_offset = range.left->byte_offset;
    const uint32_t byte_length = range.right->byte_offset + range.right->byte_length - byte_offset;
    const uint32_t rune_offset = range.left->rune_offset;
    const uint32_t rune_length = range.right->rune_offset + range.right->rune_length - rune_offset;
    words.emplace_back(s.substr(byte_offset, byte_length), byte_offset, rune_offset, rune_length);
  }
}

// Resizes `strs` to the number of words and assigns each word's text at the same index.
inline void GetStringsFromWords(const std::vector<Word>& words, std::vector<std::string>& strs) {
  strs.resize(words.size());
  for (size_t i = 0; i < words.size(); ++i) strs[i] = words[i].text;
}

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_UNICODE_H_
