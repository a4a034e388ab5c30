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
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_MIX_SEGMENT_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_MIX_SEGMENT_H_

#include <cstddef>  // size_t
#include <string>   // sentences and words
#include <utility>  // (word, tag) pairs
#include <vector>   // word lists

#include "native/segment/dict_trie.h"       // the dictionary
#include "native/segment/hmm_model.h"       // the model
#include "native/segment/hmm_segment.h"     // re-cut of single-character runs
#include "native/segment/mp_segment.h"      // the dictionary cut
#include "native/segment/pos_tagger.h"      // Tag
#include "native/segment/segment_base.h"    // CutOverloads, MAX_WORD_LENGTH
#include "native/segment/segment_tagged.h"  // the base class
#include "native/segment/unicode.h"         // RuneStr, WordRange

namespace vevu::segment {

namespace detail {

// Working arrays of mixed cuts, reused from run to run (and, by the facade, from call to call
// on one thread).
struct MixBuffers {
  MPBuffers mp;
  HMMBuffers hmm;
};

}  // namespace detail

// Const operations are safe for concurrent use; all working data is local to a call or in
// buffers the caller passes. Borrows the dictionary and the model, which must outlive it. Option
// of the cuts: `hmm`, whether runs of one-character words are re-cut by the HMM (true for the
// string cut and by default).
class MixSegment : public CutOverloads<MixSegment, SegmentTagged, detail::MixBuffers, bool> {
 public:
  static constexpr bool kDefaultOption = true;

  // Borrows `dict_trie` and `model`; both must be non-null.
  MixSegment(const DictTrie* dict_trie, const HMMModel* model)
      : mp_seg_(dict_trie), hmm_seg_(model) {}

  using CutOverloads::Cut;

  // Appends the words of [begin, end) to `res`, in order: with `hmm` false the plain dictionary
  // cut, else the dictionary cut with its runs of re-cuttable one-character words re-cut by the
  // HMM.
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
    const BestPath path = mp_seg_.CalcBest(begin, n, MAX_WORD_LENGTH, buffers.mp);
    const DictTrie* dict_trie = mp_seg_.GetDictTrie();
    // True for a dictionary-cut word the HMM may re-cut: one character that the user
    // dictionary does not list.
    const auto recuttable = [&](size_t i) {
      return path.WordLength(i) == 1 && !dict_trie->IsUserSingleRune(begin[i].rune);
    };
    for (size_t i = 0; i < n;) {
      if (!recuttable(i)) {
        res.emplace_back(begin + i, begin + i + path.WordLength(i) - 1);
        i += path.WordLength(i);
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

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_MIX_SEGMENT_H_
