// Root of the segmenter classes: the separator set, the constants shared by every segmenter, and
// the family of Cut overloads, written once over the one cut each segmenter writes itself.
//
//   class MySegment : public CutOverloads<MySegment, SegmentBase, detail::MyBuffers, bool> {
//    public:
//     using CutOverloads::Cut;                       // the sentence and range forms
//     static constexpr bool kDefaultOption = true;  // the option of the string cut
//     // Appends the words of one range [begin, end) of a sentence to `words`.
//     void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
//              bool option, detail::MyBuffers& buffers) const;
//   };
//   // A new segmenter starts with SPECIAL_SEPARATORS as its separator set.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_SEGMENT_BASE_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_SEGMENT_BASE_H_

#include <array>          // the separator bitmap
#include <cstddef>        // size_t
#include <cstdint>        // uint64_t
#include <string>         // sentences and words
#include <type_traits>    // std::is_same_v
#include <unordered_set>  // the separator set
#include <vector>         // word lists

#include "native/segment/pre_filter.h"  // decoding a sentence for CutSentence
#include "native/segment/unicode.h"     // Rune, decoding
#include "native/util/logger.h"         // LIMONP_LOG, LIMONP_CHECK

namespace vevu::segment {

namespace detail {

// Makes `buffer` hold at least `n` elements, never shrinking it: working arrays reused from run
// to run keep their size, so a shorter run does not cost a refill of the next longer one.
template <class Vector>
void EnsureSize(Vector& buffer, size_t n) {
  if (buffer.size() < n) buffer.resize(n);
}

// The option of a segmenter whose cuts take none.
struct NoOption {};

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
  // Starts with the default separators; throws util::CheckFailure if they fail to load.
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

// The Cut overloads of the segmenter `Derived`, all made of the one cut it writes itself, that
// of one range of a decoded sentence (a maximal run of non-separators, or one separator):
//
//   void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
//            Option option, Buffers& buffers) const;  // without `option` for detail::NoOption
//
// which appends the range's words to `words`, in order, using `buffers` as its working storage.
// `Buffers` is default-constructible working storage that a caller may reuse from call to call;
// `Option` is the one setting of the cut (a maximum word length, whether to use the HMM), with
// `Derived::kDefaultOption` its value for the string cut and the defaults below. `Base` is
// SegmentBase or a class derived from it. `Derived` declares `using CutOverloads::Cut;`, since
// its own Cut hides these otherwise. Same concurrency as SegmentBase: each overload without a
// `buffers` argument keeps its working storage local.
template <class Derived, class Base, class BuffersType, class OptionType = detail::NoOption>
class CutOverloads : public Base {
 public:
  using Buffers = BuffersType;
  using Option = OptionType;

  // Replaces `words` with the words of `sentence` as strings, with the default option.
  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    std::vector<Word> tmp;
    Cut(sentence, tmp, DefaultOption());
    GetStringsFromWords(tmp, words);
  }

  // Replaces `words` with the words of `sentence`. A sentence that cannot be decoded gives no
  // words (and an ERROR line).
  void Cut(const std::string& sentence, std::vector<Word>& words,
           Option option = DefaultOption()) const {
    Buffers buffers;
    this->CutSentence(
        sentence, words,
        [&](const RuneStr* first, const RuneStr* last, std::vector<WordRange>& ranges) {
          CutRange(first, last, ranges, option, buffers);
        });
  }

  // Appends the words of the range [begin, end) to `words`, in order, pointing into that range.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
           Option option = DefaultOption()) const {
    Buffers buffers;
    CutRange(begin, end, words, option, buffers);
  }

  // Appends the words of the decoded sentence [begin, end) to `words`: the sentence is split at
  // this segmenter's separators and each range cut in order, as the sentence cut does.
  void CutDecoded(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
                  Option option, Buffers& buffers) const {
    this->ForEachRange(begin, end, [&](const RuneStr* first, const RuneStr* last) {
      CutRange(first, last, words, option, buffers);
    });
  }

 private:
  static Option DefaultOption() {
    if constexpr (std::is_same_v<Option, detail::NoOption>) {
      return Option{};
    } else {
      return Derived::kDefaultOption;
    }
  }

  // Runs the range cut of `Derived`.
  void CutRange(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
                Option option, Buffers& buffers) const {
    const Derived& self = static_cast<const Derived&>(*this);
    if constexpr (std::is_same_v<Option, detail::NoOption>) {
      self.Cut(begin, end, words, buffers);
    } else {
      self.Cut(begin, end, words, option, buffers);
    }
  }
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_SEGMENT_BASE_H_
