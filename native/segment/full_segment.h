// Full segmentation: every dictionary word in the text, overlapping ones included.
//
//   DictTrie dict("dict.txt");  // holds X, Y, Z and XY
//   FullSegment segment(&dict);
//   std::vector<std::string> words;
//   segment.Cut("XYZ", words);  // {"XY", "Z"}
//
// Every dictionary word of two or more characters is emitted at its start, shorter before
// longer; a single character only where it is its position's only candidate and no word
// emitted or considered before it reaches it.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_FULL_SEGMENT_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_FULL_SEGMENT_H_

#include <algorithm>  // std::max
#include <cstddef>    // size_t
#include <string>     // sentences and words
#include <vector>     // word lists, the word graph

#include "native/segment/dict_trie.h"     // dictionary and word graph
#include "native/segment/segment_base.h"  // CutOverloads, MAX_WORD_LENGTH
#include "native/segment/unicode.h"       // RuneStr, WordRange

namespace vevu::segment {

namespace detail {

// Working storage of full cuts, reused from run to run.
struct FullBuffers {
  std::vector<Dag> dags;  // the word graph of one run
};

}  // namespace detail

// Const operations are safe for concurrent use; the word graph is local to a call or in buffers
// the caller passes. Borrows the dictionary, which must outlive it. Its cuts take no option.
class FullSegment : public CutOverloads<FullSegment, SegmentBase, detail::FullBuffers> {
 public:
  // Borrows `dict_trie`, which must be non-null.
  explicit FullSegment(const DictTrie* dict_trie) : dict_trie_(dict_trie) {}

  using CutOverloads::Cut;

  // Appends the words of [begin, end) to `res`. A candidate without a dictionary entry (a
  // character the dictionary lacks) counts as one character towards the covered extent, so a
  // character that no word covers is always emitted.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res,
           detail::FullBuffers& buffers) const {
    std::vector<Dag>& dags = buffers.dags;
    dict_trie_->Find(begin, end, dags, MAX_WORD_LENGTH);
    size_t max_idx = 0;  // positions before it are covered by an emitted or considered word
    for (size_t i = 0; i < dags.size(); ++i) {
      const size_t candidates = dags[i].matches.size();
      for (const DagMatch& match : dags[i].matches) {
        const size_t length = match.second != nullptr ? match.second->word.size() : 1;
        const bool alone = candidates == 1 && max_idx <= i;
        if ((match.second != nullptr && length >= 2) || alone) {
          res.push_back(WordRange(begin + i, begin + match.first));
        }
        max_idx = std::max(max_idx, i + length);
      }
    }
  }

 private:
  const DictTrie* dict_trie_;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_FULL_SEGMENT_H_
