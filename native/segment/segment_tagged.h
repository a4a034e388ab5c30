// Segmenters that can also tag words with parts of speech from their dictionary.
//
//   std::vector<std::pair<std::string, std::string>> tagged;
//   segment.Tag(sentence, tagged);  // {{"word", "n"}, {"2024", "m"}, ...}
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_SEGMENT_TAGGED_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_SEGMENT_TAGGED_H_

#include <string>   // words and tags
#include <utility>  // (word, tag) pairs
#include <vector>   // tagged word lists

#include "native/segment/segment_base.h"  // the base class

namespace vevu::segment {

class DictTrie;

// Same concurrency as SegmentBase; the dictionary is borrowed and read-only.
class SegmentTagged : public SegmentBase {
 public:
  // Appends one (word, tag) pair per word of `sentence`; returns true when `words` is not empty
  // afterwards.
  virtual bool Tag(const std::string& sentence,
                   std::vector<std::pair<std::string, std::string>>& words) const = 0;

  // Returns the dictionary whose tags Tag uses.
  virtual const DictTrie* GetDictTrie() const = 0;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_SEGMENT_TAGGED_H_
