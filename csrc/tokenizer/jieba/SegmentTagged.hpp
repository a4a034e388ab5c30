// Segmenters that can also tag words with parts of speech from their dictionary.
//
//   std::vector<std::pair<std::string, std::string>> tagged;
//   segment.Tag(sentence, tagged);  // {{"word", "n"}, {"2024", "m"}, ...}
#ifndef VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_SEGMENTTAGGED_HPP_
#define VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_SEGMENTTAGGED_HPP_

#include <string>   // words and tags
#include <utility>  // (word, tag) pairs
#include <vector>   // tagged word lists

#include "csrc/tokenizer/jieba/SegmentBase.hpp"  // the base class

namespace quarn::typing::text::jieba {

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

}  // namespace quarn::typing::text::jieba

#endif  // VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_SEGMENTTAGGED_HPP_
