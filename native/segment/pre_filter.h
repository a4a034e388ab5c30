// Splits one sentence into maximal separator-free runs and single separators, in text order.
//
//   PreFilter filter(symbols_, sentence);
//   while (filter.HasMore()) {
//     RuneRange range = filter.Next();  // [range.begin, range.end)
//     ...
//   }
//
// Nothing is dropped: every separator comes back as a range of its own.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_PRE_FILTER_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_PRE_FILTER_H_

#include <string>         // the sentence
#include <unordered_set>  // the separator set

#include "native/segment/unicode.h"  // RuneStr, decoding
#include "native/util/logger.h"      // LIMONP_LOG

namespace vevu::segment {

// A half-open run [begin, end) of decoded code points.
struct RuneRange {
  RuneRange() = default;
  RuneRange(const RuneStr* b, const RuneStr* e) : begin(b), end(e) {}

  const RuneStr* begin = nullptr;
  const RuneStr* end = nullptr;
};

// One per sentence, used by one thread. It owns the decoded sentence, which every RuneRange it
// hands out points into, and borrows the separator set, which must outlive it. Not copyable:
// the cursor points into its own storage.
class PreFilter {
 public:
  // Decodes `sentence`; an undecodable sentence writes an ERROR line and counts as empty.
  PreFilter(const std::unordered_set<Rune>& separators, const std::string& sentence)
      : separators_(separators) {
    if (!DecodeRunesInString(sentence, sentence_runes_)) {
      LIMONP_LOG(LOG_ERROR) << "decode failed. ";
    }
    cursor_ = sentence_runes_.begin();
  }

  PreFilter(const PreFilter&) = delete;
  PreFilter& operator=(const PreFilter&) = delete;

  bool HasMore() const { return cursor_ != sentence_runes_.end(); }

  // The decoded sentence (empty when it could not be decoded), valid while this PreFilter lives;
  // for segmenters that split it themselves.
  const RuneStr* begin() const { return sentence_runes_.begin(); }
  const RuneStr* end() const { return sentence_runes_.end(); }

  // Returns the next separator-free run, or the next separator alone; [end, end) once the
  // sentence is used up. The range is valid while this PreFilter lives.
  RuneRange Next() {
    const RuneStr* const start = cursor_;
    const RuneStr* const end = sentence_runes_.end();
    while (cursor_ != end) {
      if (separators_.count(cursor_->rune) > 0) {
        if (cursor_ == start) {
          ++cursor_;
          return RuneRange(start, cursor_);
        }
        return RuneRange(start, cursor_);
      }
      ++cursor_;
    }
    return RuneRange(start, end);
  }

 private:
  const RuneStr* cursor_ = nullptr;
  RuneStrArray sentence_runes_;
  const std::unordered_set<Rune>& separators_;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_PRE_FILTER_H_
