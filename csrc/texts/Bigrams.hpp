// Character bigrams beside the words: every pair of adjacent characters in a maximal run of CJK
// ideographs of a text is one more token. A name or rare term that the cut splits differently
// in a question and in a passage (王金|璐 against 王|金璐) still matches on its bigrams.
//
//   const std::u32string text = U"北京，大学";
//   ForEachBigram(text.size(), [&](size_t i) { return text[i]; },
//                 [&](size_t first) { /* text[first], text[first + 1]: 北京, then 大学 */ });
//
// The bigrams depend on the text alone, not on its cut or on which words are dropped: they are
// plain tokens, so a bigram equal to a two-character word is that word's token and their counts
// add up. The Python side (vevuvuviriv_pipeline.tokens) writes the same rule; change both
// together. Stateless: safe for concurrent use.
#ifndef VEVUVUVIRIV_CSRC_TEXTS_BIGRAMS_HPP_
#define VEVUVUVIRIV_CSRC_TEXTS_BIGRAMS_HPP_

#include <cstddef>  // size_t
#include <cstdint>  // uint32_t

namespace quarn::typing::text::texts {

// True for a CJK ideograph: the Unified Ideographs with Extension A, the supplementary-plane
// Extensions B to H and both blocks of Compatibility Ideographs (whole blocks, assigned or not:
// the rule must not move with the Unicode version of whoever reads the text).
constexpr bool IsIdeograph(uint32_t c) {
  if (c < 0x3400) return false;  // Latin, digits, CJK punctuation: most non-ideographs
  if (c <= 0x9FFF) return c <= 0x4DBF || c >= 0x4E00;  // Extension A; Unified Ideographs
  if (c < 0x20000) return c >= 0xF900 && c <= 0xFAFF;  // Compatibility Ideographs
  return c <= 0x2EBEF ||                               // Extensions B to F
         (c >= 0x2F800 && c <= 0x2FA1F) ||             // Compatibility Supplement
         (c >= 0x30000 && c <= 0x323AF);               // Extensions G and H
}

// Calls bigram(i) for every i (ascending) where the code points at(i) and at(i + 1) of a text of
// `length` code points are both ideographs.
template <class CodePointAt, class Bigram>
void ForEachBigram(size_t length, CodePointAt&& at, Bigram&& bigram) {
  bool previous = false;
  for (size_t i = 0; i < length; ++i) {
    const bool ideograph = IsIdeograph(at(i));
    if (previous && ideograph) bigram(i - 1);
    previous = ideograph;
  }
}

}  // namespace quarn::typing::text::texts

#endif  // VEVUVUVIRIV_CSRC_TEXTS_BIGRAMS_HPP_
