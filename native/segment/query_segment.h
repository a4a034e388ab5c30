// Search segmentation: the mixed cut, with the short dictionary words inside each long word
// put in front of it, for search-engine indexing.
//
//   QuerySegment segment(&dict, &model);
//   std::vector<std::string> words;
//   segment.Cut("WXYZ", words);  // {"WX", "YZ", "XYZ", "WXYZ"} when WX, YZ, XYZ are words
//
// A word of three or more characters is preceded by its two-character dictionary words, and
// one of four or more also by its three-character ones, each group in order of start.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_QUERY_SEGMENT_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_QUERY_SEGMENT_H_

#include <cstddef>  // size_t
#include <string>   // sentences and words
#include <vector>   // word lists

#include "native/segment/dict_trie.h"     // sub-word lookups
#include "native/segment/hmm_model.h"     // the model of the mixed cut
#include "native/segment/mix_segment.h"   // the base cut
#include "native/segment/segment_base.h"  // the base class, CutOverloads
#include "native/segment/unicode.h"       // RuneStr, WordRange

namespace vevu::segment {

namespace detail {

// Working arrays of search cuts, reused from run to run (and, by the facade, from call to call
// on one thread).
struct QueryBuffers {
  MixBuffers mix;
  std::vector<WordRange> words;  // the mixed cut of one range
};

}  // namespace detail

// Const operations are safe for concurrent use; all working lists are local to a call or in
// buffers the caller passes. Borrows the dictionary and the model, which must outlive it. Option
// of the cuts: `hmm`, that of the mixed cut underneath (true for the string cut and by default).
class QuerySegment : public CutOverloads<QuerySegment, SegmentBase, detail::QueryBuffers, bool> {
 public:
  static constexpr bool kDefaultOption = true;

  // Borrows `dict_trie` and `model`; both must be non-null.
  QuerySegment(const DictTrie* dict_trie, const HMMModel* model)
      : mix_seg_(dict_trie, model), dict_trie_(dict_trie) {}

  using CutOverloads::Cut;

  // Appends the search cut of [begin, end) to `res`: each word of the mixed cut with `hmm`,
  // preceded by its dictionary sub-words.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res, bool hmm,
           detail::QueryBuffers& buffers) const {
    std::vector<WordRange>& mix_res = buffers.words;
    mix_res.clear();
    mix_seg_.Cut(begin, end, mix_res, hmm, buffers.mix);
    for (const WordRange& word : mix_res) {
      const size_t length = static_cast<size_t>(word.right - word.left) + 1;
      for (size_t sub = 2; sub <= 3; ++sub) {
        if (length <= sub) break;
        for (size_t s = 0; s + sub <= length; ++s) {
          const RuneStr* first = word.left + s;
          if (dict_trie_->Find(first, first + sub) != nullptr) {
            res.push_back(WordRange(first, first + sub - 1));
          }
        }
      }
      res.push_back(word);
    }
  }

 private:
  MixSegment mix_seg_;
  const DictTrie* dict_trie_;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_QUERY_SEGMENT_H_
