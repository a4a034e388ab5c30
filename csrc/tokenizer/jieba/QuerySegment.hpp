// Search segmentation: the mixed cut, with the short dictionary words inside each long word
// put in front of it, for search-engine indexing.
//
//   QuerySegment segment(&dict, &model);
//   std::vector<std::string> words;
//   segment.Cut("WXYZ", words);  // {"WX", "YZ", "XYZ", "WXYZ"} when WX, YZ, XYZ are words
//
// A word of three or more characters is preceded by its two-character dictionary words, and
// one of four or more also by its three-character ones, each group in order of start.
#ifndef VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_QUERYSEGMENT_HPP_
#define VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_QUERYSEGMENT_HPP_

#include <cstddef>  // size_t
#include <string>   // sentences and words
#include <vector>   // word lists

#include "csrc/tokenizer/jieba/DictTrie.hpp"     // sub-word lookups
#include "csrc/tokenizer/jieba/HMMModel.hpp"     // the model of the mixed cut
#include "csrc/tokenizer/jieba/MixSegment.hpp"   // the base cut
#include "csrc/tokenizer/jieba/PreFilter.hpp"    // separator runs
#include "csrc/tokenizer/jieba/SegmentBase.hpp"  // the base class
#include "csrc/tokenizer/jieba/Unicode.hpp"      // RuneStr, WordRange, Word

namespace quarn::typing::text::jieba {

namespace detail {

// Working arrays of search cuts, reused from run to run (and, by the facade, from call to call
// on one thread).
struct QueryBuffers {
  MixBuffers mix;
  std::vector<WordRange> words;  // the mixed cut of one range
};

}  // namespace detail

// Const operations are safe for concurrent use; all working lists are local to a call. Borrows
// the dictionary and the model, which must outlive it. Not copyable: it holds a MixSegment.
class QuerySegment : public SegmentBase {
 public:
  // Borrows `dict_trie` and `model`; both must be non-null.
  QuerySegment(const DictTrie* dict_trie, const HMMModel* model)
      : mix_seg_(dict_trie, model), dict_trie_(dict_trie) {}
  ~QuerySegment() override = default;

  // Replaces `words` with the search cut of `sentence` as strings, HMM on.
  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    std::vector<Word> tmp;
    Cut(sentence, tmp, true);
    GetStringsFromWords(tmp, words);
  }

  // Replaces `words` with the search cut of `sentence`, over the mixed cut with `hmm`. A
  // sentence that cannot be decoded gives no words (and an ERROR line).
  void Cut(const std::string& sentence, std::vector<Word>& words, bool hmm) const {
    detail::QueryBuffers buffers;
    CutSentence(sentence, words,
                [&](const RuneStr* first, const RuneStr* last, std::vector<WordRange>& ranges) {
                  Cut(first, last, ranges, hmm, buffers);
                });
  }

  // Appends the search cut of the decoded sentence [begin, end) to `res`: the sentence is split
  // at this segmenter's separators and each range cut in order, as the sentence cut does.
  void CutDecoded(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res, bool hmm,
                  detail::QueryBuffers& buffers) const {
    ForEachRange(begin, end, [&](const RuneStr* first, const RuneStr* last) {
      Cut(first, last, res, hmm, buffers);
    });
  }

  // Appends the search cut of [begin, end) to `res`.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res, bool hmm) const {
    detail::QueryBuffers buffers;
    Cut(begin, end, res, hmm, buffers);
  }

  // The same, with working arrays that the caller reuses.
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

}  // namespace quarn::typing::text::jieba

#endif  // VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_QUERYSEGMENT_HPP_
