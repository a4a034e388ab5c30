// Part-of-speech tags for the words of a cut: the dictionary's tag, or a tag from the characters.
//
//   PosTagger tagger;
//   std::vector<std::pair<std::string, std::string>> tagged;
//   tagger.Tag(sentence, tagged, segment);  // segment: any SegmentTagged
//   tagger.LookupTag("2024", segment);      // "m" unless the dictionary tags it
//
// Fallback tags: "m" when the examined ASCII characters are all digits, "eng" when one is not,
// "x" when none is ASCII.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_POS_TAGGER_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_POS_TAGGER_H_

#include <cstddef>  // size_t
#include <string>   // words and tags
#include <utility>  // (word, tag) pairs
#include <vector>   // word lists

#include "native/segment/dict_trie.h"       // dictionary tags
#include "native/segment/segment_tagged.h"  // the segmenter that cuts and owns the dictionary
#include "native/segment/unicode.h"         // decoding
#include "native/util/logger.h"             // LIMONP_LOG

namespace vevu::segment {

// Stateless, so safe for concurrent use; it borrows the segmenter for each call only.
class PosTagger {
 public:
  // Cuts `src` with `segment` and appends one (word, tag) pair per word, without clearing
  // `res`. Returns true when `res` is not empty afterwards.
  bool Tag(const std::string& src, std::vector<std::pair<std::string, std::string>>& res,
           const SegmentTagged& segment) const {
    std::vector<std::string> words;
    segment.Cut(src, words);
    for (const std::string& word : words) res.emplace_back(word, LookupTag(word, segment));
    return !res.empty();
  }

  // Returns the non-empty dictionary tag of `str` in segment.GetDictTrie(), else the tag from
  // its characters; "x" (after an ERROR line) when `str` cannot be decoded.
  std::string LookupTag(const std::string& str, const SegmentTagged& segment) const {
    RuneStrArray runes;
    if (!DecodeRunesInString(str, runes)) {
      LIMONP_LOG(LOG_ERROR) << "Decode failed.";
      return "x";
    }
    const DictUnit* unit = segment.GetDictTrie()->Find(runes.begin(), runes.end());
    if (unit != nullptr && !unit->tag.empty()) return unit->tag;
    return SpecialRule(runes);
  }

 private:
  // Examines code points from the first while fewer than half of them (rounded down) were ASCII.
  static std::string SpecialRule(const RuneStrArray& runes) {
    const size_t half = runes.size() / 2;
    size_t ascii = 0;
    size_t digits = 0;
    for (size_t i = 0; i < runes.size() && ascii < half; ++i) {
      const Rune r = runes[i].rune;
      if (r < 0x80) {
        ++ascii;
        if (r >= '0' && r <= '9') ++digits;
      }
    }
    if (ascii == 0) return "x";
    if (digits == ascii) return "m";
    return "eng";
  }
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_POS_TAGGER_H_
