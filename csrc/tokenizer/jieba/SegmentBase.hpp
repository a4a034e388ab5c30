// Root of the segmenter classes: the separator set, and the constants shared by every segmenter.
//
//   class MySegment : public SegmentBase {
//    public:
//     void Cut(const std::string& sentence, std::vector<std::string>& words) const override;
//   };
//   // A new segmenter starts with SPECIAL_SEPARATORS as its separator set.
#ifndef VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_SEGMENTBASE_HPP_
#define VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_SEGMENTBASE_HPP_

#include <array>          // the separator bitmap
#include <cstddef>        // size_t
#include <cstdint>        // uint64_t
#include <string>         // sentences and words
#include <unordered_set>  // the separator set
#include <vector>         // word lists

#include "csrc/tokenizer/jieba/PreFilter.hpp"      // decoding a sentence for CutSentence
#include "csrc/tokenizer/jieba/Unicode.hpp"        // Rune, decoding
#include "csrc/tokenizer/jieba/limonp/Logger.hpp"  // LIMONP_LOG, LIMONP_CHECK

namespace quarn::typing::text::jieba {

namespace detail {

// Makes `buffer` hold at least `n` elements, never shrinking it: working arrays reused from run
// to run keep their size, so a shorter run does not cost a refill of the next longer one.
template <class Vector>
void EnsureSize(Vector& buffer, size_t n) {
  if (buffer.size() < n) buffer.resize(n);
}

}  // namespace detail

// Default separators: space, tab, line feed, fullwidth comma, ideographic full stop.
inline constexpr char SPECIAL_SEPARATORS[] = " \t\n\xEF\xBC\x8C\xE3\x80\x82";

// Floor of every log-weight comparison; the start value of each best-weight search.
inline constexpr double MIN_DOUBLE = -3.14e100;

// Longest dictionary word, in code points, that the segmenters consider.
inline constexpr size_t MAX_WORD_LENGTH = 512;

// Safe for concurrent Cut calls once constructed; ResetSeparators is not. Each segmenter owns
// its own separator set.
class SegmentBase {
 public:
  // Starts with the default separators; throws limonp::CheckFailure if they fail to load.
  SegmentBase() { LIMONP_CHECK(ResetSeparators(SPECIAL_SEPARATORS)); }
  virtual ~SegmentBase() = default;

  // Replaces `words` with the words of `sentence`, in text order.
  virtual void Cut(const std::string& sentence, std::vector<std::string>& words) const = 0;

  // Replaces the separator set with the code points of `s`. Returns false, with an ERROR line,
  // when `s` cannot be decoded (the set stays empty) or holds a code point twice (the code
  // points before the repeat stay in the set).
  bool ResetSeparators(const std::string& s) {
    symbols_.clear();
    symbol_bits_.fill(0);
    RuneStrArray runes;
    if (!DecodeRunesInString(s, runes)) {
      LIMONP_LOG(LOG_ERROR) << "decode " << s << " failed";
      return false;
    }
    for (const RuneStr& r : runes) {
      if (!symbols_.insert(r.rune).second) {
        LIMONP_LOG(LOG_ERROR) << s.substr(r.byte_offset, r.byte_length) << " already exists";
        return false;
      }
      if (r.rune < kBmpSize) symbol_bits_[r.rune >> 6] |= uint64_t{1} << (r.rune & 63);
    }
    return true;
  }

  // Returns true when `rune` is in this segmenter's separator set.
  bool IsSeparator(Rune rune) const {
    if (rune < kBmpSize) return (symbol_bits_[rune >> 6] >> (rune & 63)) & 1;
    return symbols_.count(rune) > 0;
  }

  // Calls `cut(first, last)` for each range of [begin, end) in text order: every maximal run of
  // non-separators, and every separator alone (the ranges of PreFilter::Next).
  template <class RangeCut>
  void ForEachRange(const RuneStr* begin, const RuneStr* end, RangeCut&& cut) const {
    const RuneStr* start = begin;
    for (const RuneStr* it = begin; it != end; ++it) {
      if (!IsSeparator(it->rune)) continue;
      if (start != it) cut(start, it);
      cut(it, it + 1);
      start = it + 1;
    }
    if (start != end) cut(start, end);
  }

 protected:
  // Replaces `words` with the words that `cut(first, last, ranges)` appends to `ranges` for each
  // range of the decoded `sentence` (see ForEachRange), in text order. A sentence that cannot be
  // decoded gives no words (and an ERROR line).
  template <class RangeCut>
  void CutSentence(const std::string& sentence, std::vector<Word>& words, RangeCut&& cut) const {
    PreFilter filter(symbols_, sentence);
    std::vector<WordRange> ranges;
    ranges.reserve(sentence.size() / 2);
    ForEachRange(filter.begin(), filter.end(),
                 [&](const RuneStr* first, const RuneStr* last) { cut(first, last, ranges); });
    words.clear();
    words.reserve(ranges.size());
    GetWordsFromWordRanges(sentence, ranges, words);
  }

  std::unordered_set<Rune> symbols_;

 private:
  static constexpr Rune kBmpSize = 0x10000;
  // symbols_ below 0x10000 as a bitmap, tested once per character of every sentence.
  std::array<uint64_t, kBmpSize / 64> symbol_bits_{};
};

}  // namespace quarn::typing::text::jieba

#endif  // VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_SEGMENTBASE_HPP_
