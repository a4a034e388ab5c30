// The token rule: which words of a cut become tokens (Choices says which classes of words are
// dropped and whether bigrams are added; WordFilter decides for one word). The texts pass
// (texts_to_bm25.h) counts by it and TextTokens (text_tokens.h) lists by it, so that a query and
// its documents land in the same token space.
//
//   batch::Choices choices;                       // search cut; fillers and stop words dropped
//   const batch::detail::WordFilter filter(jieba, choices);
//   if (filter.Keeps(left, right, utf8_of_word)) count(word);
//
// Thread-safety: a WordFilter is read-only once made and safe for concurrent use. Ownership: it
// borrows the segmenter's stop words; the Jieba must outlive it and stay unchanged. Making one
// allocates nothing and cannot fail.
#ifndef VEVUVUVIRIV_NATIVE_BATCH_TOKEN_RULE_H_
#define VEVUVUVIRIV_NATIVE_BATCH_TOKEN_RULE_H_

#include <cstdint>        // uint8_t
#include <string>         // UTF-8 texts of words
#include <unordered_set>  // the stop words

#include "native/batch/filler_table.h"      // FillerClasses, kFillerSpace, kFillerPunctuation
#include "native/segment/code_point_cut.h"  // CharsView
#include "native/segment/jieba.h"
#include "native/segment/unicode.h"  // RuneStr

namespace vevu::batch {

// A text as its code points in their storage width (a Python str's storage, or UTF-32).
using Text = segment::CharsView;

enum class Cut {
  kDefault,  // Jieba::CutDecoded: the mixed cut, HMM on
  kSearch,   // Jieba::CutForSearchDecoded: sub-words before each long word
};

// Which words of a cut are tokens. A word is dropped when every one of its characters is in a
// dropped class (whitespace: str.isspace; punctuation: general category P*), or when it is one
// of the segmenter's stop words (the lines of its stop-word file, as the engine holds them).
// With `bigrams`, the character bigrams of the kept words (bigrams.h) are tokens too.
struct Choices {
  Cut cut = Cut::kSearch;
  bool drop_whitespace = true;
  bool drop_punctuation = true;
  bool drop_stop_words = true;
  bool bigrams = false;
};

namespace detail {

// Decides once per distinct word whether it is a token.
class WordFilter {
 public:
  WordFilter(const segment::Jieba& jieba, const Choices& choices)
      : stop_words_(choices.drop_stop_words ? &jieba.GetKeywordExtractor().StopWords() : nullptr),
        dropped_classes_(
            static_cast<uint8_t>((choices.drop_whitespace ? kFillerSpace : 0) |
                                 (choices.drop_punctuation ? kFillerPunctuation : 0))) {}

  // True when the word of the code points [left, right] and UTF-8 text `text` is a token.
  bool Keeps(const segment::RuneStr* left, const segment::RuneStr* right,
             const std::string& text) const {
    return !IsFiller(left, right) && (stop_words_ == nullptr || stop_words_->count(text) == 0);
  }

 private:
  bool IsFiller(const segment::RuneStr* left, const segment::RuneStr* right) const {
    if (dropped_classes_ == 0) return false;
    for (const segment::RuneStr* r = left; r <= right; ++r) {
      // Letters, digits and ideographs (most words' first character) settle it at once.
      if ((FillerClasses(r->rune) & dropped_classes_) == 0) return false;
    }
    return true;
  }

  const std::unordered_set<std::string>* stop_words_;
  uint8_t dropped_classes_;
};

}  // namespace detail
}  // namespace vevu::batch

#endif  // VEVUVUVIRIV_NATIVE_BATCH_TOKEN_RULE_H_
