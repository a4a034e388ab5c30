// Mixed segmentation: the dictionary cut, with runs of one-character words re-cut by the HMM.
//
//   DictTrie dict("dict.txt", "user.txt");
//   HMMModel model("hmm_model.utf8");
//   MixSegment segment(&dict, &model);
//   std::vector<std::string> words;
//   segment.Cut("abc123 x", words);  // {"abc123", " ", "x"}
//
// Multi-character dictionary words and one-character words of the user dictionary stay as the
// dictionary cut found them; everything between them goes to the HMM segmenter, so words
// missing from the dictionary are still found.
#ifndef VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_MIXSEGMENT_HPP_
#define VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_MIXSEGMENT_HPP_

#include <cstddef>  // size_t
#include <cstdint>  // uint32_t word lengths
#include <string>   // sentences and words
#include <utility>  // (word, tag) pairs
#include <vector>   // word lists

#include "csrc/tokenizer/jieba/DictTrie.hpp"       // the dictionary
#include "csrc/tokenizer/jieba/HMMModel.hpp"       // the model
#include "csrc/tokenizer/jieba/HMMSegment.hpp"     // re-cut of single-character runs
#include "csrc/tokenizer/jieba/MPSegment.hpp"      // the dictionary cut
#include "csrc/tokenizer/jieba/PosTagger.hpp"      // Tag
#include "csrc/tokenizer/jieba/PreFilter.hpp"      // separator runs
#include "csrc/tokenizer/jieba/SegmentBase.hpp"    // MAX_WORD_LENGTH
#include "csrc/tokenizer/jieba/SegmentTagged.hpp"  // the base class
#include "csrc/tokenizer/jieba/Unicode.hpp"        // RuneStr, WordRange, Word

namespace quarn::typing::text::jieba {

namespace detail {

// Working arrays of mixed cuts, reused from run to run (and, by the facade, from call to call
// on one thread).
struct MixBuffers {
  MPBuffers mp;
  HMMBuffers hmm;
};

}  // namespace detail

// Const operations are safe for concurrent use; all working lists are local to a call. Borrows
// the dictionary and the model, which must outlive it. Not copyable: it holds an MPSegment.
class MixSegment : public SegmentTagged {
 public:
  // Borrows `dict_trie` and `model`; both must be non-null.
  MixSegment(const DictTrie* dict_trie, const HMMModel* model)
      : mp_seg_(dict_trie), hmm_seg_(model) {}
  ~MixSegment() override = default;

  // Replaces `words` with the words of `sentence` as strings, HMM on.
  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    std::vector<Word> tmp;
    Cut(sentence, tmp, true);
    GetStringsFromWords(tmp, words);
  }

  // Replaces `words` with the words of `sentence`; with `hmm` false, the plain dictionary cut.
  // A sentence that cannot be decoded gives no words (and an ERROR line).
  void Cut(const std::string& sentence, std::vector<Word>& words, bool hmm) const {
    detail::MixBuffers buffers;
    CutSentence(sentence, words,
                [&](const RuneStr* first, const RuneStr* last, std::vector<WordRange>& ranges) {
                  Cut(first, last, ranges, hmm, buffers);
                });
  }

  // Appends the words of the decoded sentence [begin, end) to `res`: the sentence is split at
  // this segmenter's separators and each range cut in order, as the sentence cut does.
  void CutDecoded(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res, bool hmm,
                  detail::MixBuffers& buffers) const {
    ForEachRange(begin, end, [&](const RuneStr* first, const RuneStr* last) {
      Cut(first, last, res, hmm, buffers);
    });
  }

  // Appends the words of [begin, end) to `res`, in order.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res, bool hmm) const {
    detail::MixBuffers buffers;
    Cut(begin, end, res, hmm, buffers);
  }

  // The same, with working arrays that the caller reuses.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res, bool hmm,
           detail::MixBuffers& buffers) const {
    const size_t n = static_cast<size_t>(end - begin);
    if (n == 1) {  // whichever way it is cut, one character is one word
      res.emplace_back(begin, begin);
      return;
    }
    if (!hmm) {
      mp_seg_.Cut(begin, end, res, MAX_WORD_LENGTH, buffers.mp);
      return;
    }
    mp_seg_.CalcBest(begin, n, MAX_WORD_LENGTH, buffers.mp);
    const uint32_t* length = buffers.mp.length.data();
    const DictTrie* dict_trie = mp_seg_.GetDictTrie();
    // True for a dictionary-cut word the HMM may re-cut: one character that the user
    // dictionary does not list.
    const auto recuttable = [&](size_t i) {
      return length[i] == 1 && !dict_trie->IsUserSingleRune(begin[i].rune);
    };
    for (size_t i = 0; i < n;) {
      if (!recuttable(i)) {
        res.emplace_back(begin + i, begin + i + length[i] - 1);
        i += length[i];
        continue;
      }
      size_t j = i + 1;
      while (j < n && recuttable(j)) ++j;
      hmm_seg_.Cut(begin + i, begin + j, res, buffers.hmm);
      i = j;
    }
  }

  bool Tag(const std::string& sentence,
           std::vector<std::pair<std::string, std::string>>& words) const override {
    return tagger_.Tag(sentence, words, *this);
  }

  const DictTrie* GetDictTrie() const override { return mp_seg_.GetDictTrie(); }

 private:
  MPSegment mp_seg_;
  HMMSegment hmm_seg_;
  PosTagger tagger_;
};

}  // namespace quarn::typing::text::jieba

#endif  // VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_MIXSEGMENT_HPP_
