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
    PreFilter pre_filter(symbols_, sentence);
    std::vector<WordRange> ranges;
    ranges.reserve(sentence.size() / 2);
    while (pre_filter.HasMore()) {
      const RuneRange range = pre_filter.Next();
      Cut(range.begin, range.end, ranges, hmm);
    }
    words.clear();
    words.reserve(ranges.size());
    GetWordsFromWordRanges(sentence, ranges, words);
  }

  // Appends the words of [begin, end) to `res`, in order.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res, bool hmm) const {
    if (!hmm) {
      mp_seg_.Cut(begin, end, res, MAX_WORD_LENGTH);
      return;
    }
    const size_t length = static_cast<size_t>(end - begin);
    std::vector<WordRange> words;
    words.reserve(length);
    mp_seg_.Cut(begin, end, words, MAX_WORD_LENGTH);
    std::vector<WordRange> hmm_res;
    hmm_res.reserve(length);
    const DictTrie* dict_trie = mp_seg_.GetDictTrie();
    // True for a word the HMM may re-cut: one character that the user dictionary does not list.
    const auto recuttable = [dict_trie](const WordRange& w) {
      return w.left == w.right && !dict_trie->IsUserSingleRune(w.left->rune);
    };
    for (size_t i = 0; i < words.size();) {
      if (!recuttable(words[i])) {
        res.push_back(words[i]);
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < words.size() && recuttable(words[j])) ++j;
      hmm_seg_.Cut(words[i].left, words[j - 1].left + 1, hmm_res);
      res.insert(res.end(), hmm_res.begin(), hmm_res.end());
      hmm_res.clear();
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
