// Maximum-probability segmentation: the most probable sequence of dictionary words.
//
//   DictTrie dict("dict.txt");
//   MPSegment seg(&dict);                 // borrows the dictionary
//   std::vector<std::string> words;
//   seg.Cut("\xE4\xBD\xA0\xE5\xA5\xBD", words);
//
// Separators split the sentence first and come back as words of their own; within a run, a
// character without a dictionary entry is a word weighted DictTrie::LowestWeight().
#ifndef VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_MPSEGMENT_HPP_
#define VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_MPSEGMENT_HPP_

#include <cstddef>  // size_t
#include <string>   // sentences and words
#include <utility>  // (word, tag) pairs
#include <vector>   // word lists, the word graph

#include "csrc/tokenizer/jieba/DictTrie.hpp"       // dictionary and word graph
#include "csrc/tokenizer/jieba/PosTagger.hpp"      // Tag
#include "csrc/tokenizer/jieba/PreFilter.hpp"      // separator runs
#include "csrc/tokenizer/jieba/SegmentBase.hpp"    // MIN_DOUBLE, MAX_WORD_LENGTH
#include "csrc/tokenizer/jieba/SegmentTagged.hpp"  // the base class
#include "csrc/tokenizer/jieba/Unicode.hpp"        // RuneStr, WordRange, Word

namespace quarn::typing::text::jieba {

// Const operations are safe for concurrent use; all working data is local to a call. The
// segmenter borrows its DictTrie (which must outlive it) unless it built the trie itself. Not
// copyable: an owning copy would destroy the trie twice.
class MPSegment : public SegmentTagged {
 public:
  // Borrows `dict_trie`.
  explicit MPSegment(const DictTrie* dict_trie) : dict_trie_(dict_trie), owns_dict_trie_(false) {}

  // Builds and owns a DictTrie from the given files; see DictTrie's constructor.
  explicit MPSegment(const std::string& dict_path, const std::string& user_dict_paths = "")
      : dict_trie_(new DictTrie(dict_path, user_dict_paths)), owns_dict_trie_(true) {}

  MPSegment(const MPSegment&) = delete;
  MPSegment& operator=(const MPSegment&) = delete;

  ~MPSegment() override {
    if (owns_dict_trie_) delete dict_trie_;
  }

  // Replaces `words` with the words of `sentence` (maximum word length MAX_WORD_LENGTH).
  void Cut(const std::string& sentence, std::vector<std::string>& words) const override {
    std::vector<Word> tmp;
    Cut(sentence, tmp, MAX_WORD_LENGTH);
    GetStringsFromWords(tmp, words);
  }

  // Replaces `words` with the words of `sentence`, none longer than `max_word_len` code points.
  void Cut(const std::string& sentence, std::vector<Word>& words,
           size_t max_word_len = MAX_WORD_LENGTH) const {
    PreFilter filter(symbols_, sentence);
    std::vector<WordRange> ranges;
    ranges.reserve(sentence.size() / 2);
    while (filter.HasMore()) {
      const RuneRange range = filter.Next();
      Cut(range.begin, range.end, ranges, max_word_len);
    }
    words.clear();
    words.reserve(ranges.size());
    GetWordsFromWordRanges(sentence, ranges, words);
  }

  // Appends the words of [begin, end) to `words`, in order, pointing into that run.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
           size_t max_word_len = MAX_WORD_LENGTH) const {
    std::vector<Dag> dags;
    dict_trie_->Find(begin, end, dags, max_word_len);
    CalcDP(dags);
    CutByDag(begin, dags, words);
  }

  bool Tag(const std::string& sentence,
           std::vector<std::pair<std::string, std::string>>& words) const override {
    return tagger_.Tag(sentence, words, *this);
  }

  const DictTrie* GetDictTrie() const override { return dict_trie_; }

 private:
  // Sets each position's best word and the best total weight from there to the end, from the
  // last position down; ties keep the earlier (shorter) match.
  void CalcDP(std::vector<Dag>& dags) const {
    const size_t n = dags.size();
    for (size_t i = n; i-- > 0;) {
      Dag& dag = dags[i];
      dag.best_unit = nullptr;
      dag.best_weight = MIN_DOUBLE;
      for (const DagMatch& match : dag.matches) {
        const size_t next = match.first + 1;
        double value = next < n ? dags[next].best_weight : 0.0;
        value += match.second != nullptr ? match.second->weight : dict_trie_->LowestWeight();
        if (value > dag.best_weight) {
          dag.best_unit = match.second;
          dag.best_weight = value;
        }
      }
    }
  }

  // Appends the best path's words, following best_unit from the first position.
  static void CutByDag(const RuneStr* begin, const std::vector<Dag>& dags,
                       std::vector<WordRange>& words) {
    for (size_t i = 0; i < dags.size();) {
      const DictUnit* unit = dags[i].best_unit;
      const size_t length = unit != nullptr ? unit->word.size() : 1;
      words.emplace_back(begin + i, begin + i + length - 1);
      i += length;
    }
  }

  const DictTrie* dict_trie_;
  bool owns_dict_trie_;
  PosTagger tagger_;
};

}  // namespace quarn::typing::text::jieba

#endif  // VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_MPSEGMENT_HPP_
