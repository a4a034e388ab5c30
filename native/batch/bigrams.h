// Character bigrams beside the words: every pair of adjacent CJK ideographs of a text that both
// lie in kept words is one more token. A name or rare term that the cut splits differently in a
// question and in a passage (王金|璐 against 王|金璐) still matches on its bigrams.
//
//   // 王金|璐|是|谁, the last two dropped (stop words): the bigrams 王金 and 金璐.
//   ForEachBigram(text_end, words, words.size(), [&](size_t k) { return kept[k]; },
//                 [&](const segment::RuneStr* first, size_t k) { /* first[0], first[1] */ });
//
// Which pairs: a dropped word (a stop word, or whitespace and punctuation) ends a run of
// ideographs, and so does any character that is not an ideograph; two adjacent kept words do
// not (the pair across them is how 王金|璐 meets 金璐). The words are those of the plain cut: in
// the search cut, the inner words before each word are skipped, so a kept long word keeps all of
// its characters even if a word inside it is dropped. Bigrams are plain tokens: one equal to a
// two-character word is that word's token, and their counts add up (measured on a question-
// answering set: marking them apart, or taking the pairs across dropped words too, retrieves
// worse). tests/python/token_reference.py models this rule for the tests, which compare the two.
// Stateless: safe for concurrent use.
#ifndef VEVUVUVIRIV_NATIVE_BATCH_BIGRAMS_H_
#define VEVUVUVIRIV_NATIVE_BATCH_BIGRAMS_H_

#include <cstddef>  // size_t
#include <cstdint>  // uint32_t
#include <vector>   // the words of a cut

#include "native/segment/unicode.h"  // RuneStr, WordRange

namespace vevu::batch {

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

// Calls bigram(first, k) for every bigram of a text that ends before `end`, cut into
// words[0, count) (the plain cut, or the search cut with its inner words), kept(k) saying
// whether words[k] is kept: `first` is the bigram's first character, in words[k]. The bigrams
// come last to first; `bigram` may append to `words` (past `count`).
template <class Kept, class Bigram>
void ForEachBigram(const segment::RuneStr* end, const std::vector<segment::WordRange>& words,
                   size_t count, Kept&& kept, Bigram&& bigram) {
  // The plain cut's words cover the text one after another; an inner word of the search cut
  // comes before the word that holds it and does not end where the next word begins.
  const segment::RuneStr* next = end;  // where the word after the current one begins
  bool next_kept = false;
  for (size_t k = count; k-- > 0;) {
    const segment::WordRange word = words[k];  // a copy: `words` may grow
    if (word.right + 1 != next) continue;      // an inner word
    next = word.left;
    const bool keep = kept(k);
    if (keep) {
      // Pairs start in this word and may end in the next one if that is kept too.
      const segment::RuneStr* const last = next_kept ? word.right + 1 : word.right;
      bool ideograph = IsIdeograph(word.left->rune);
      for (const segment::RuneStr* c = word.left; c < last; ++c) {
        const bool following = IsIdeograph(c[1].rune);
        if (ideograph && following) bigram(c, k);
        ideograph = following;
      }
    }
    next_kept = keep;
  }
}

}  // namespace vevu::batch

#endif  // VEVUVUVIRIV_NATIVE_BATCH_BIGRAMS_H_
