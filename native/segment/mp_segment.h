// Maximum-probability segmentation: the most probable sequence of dictionary words.
//
//   DictTrie dict("dict.txt");
//   MPSegment seg(&dict);                 // borrows the dictionary
//   std::vector<std::string> words;
//   seg.Cut("\xE4\xBD\xA0\xE5\xA5\xBD", words);
//
// Separators split the sentence first and come back as words of their own; within a run, a
// character without a dictionary entry is a word weighted DictTrie::LowestWeight().
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_MP_SEGMENT_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_MP_SEGMENT_H_

#include <cstddef>  // size_t
#include <cstdint>  // uint32_t character ids
#include <string>   // sentences and words
#include <utility>  // (word, tag) pairs
#include <vector>   // word lists, the working arrays

#include "native/segment/dict_trie.h"       // dictionary and trie
#include "native/segment/pos_tagger.h"      // Tag
#include "native/segment/segment_base.h"    // CutOverloads, MIN_DOUBLE, MAX_WORD_LENGTH
#include "native/segment/segment_tagged.h"  // the base class
#include "native/segment/unicode.h"         // RuneStr, WordRange

namespace vevu::segment {

namespace detail {

// Working arrays of maximum-probability cuts, reused from run to run (and, by the facade, from
// call to call on one thread). The arrays may be longer than the run they last served.
struct MPBuffers {
  std::vector<uint32_t> ids;     // trie character id per position
  std::vector<double> weight;    // best total weight from each position to the run's end
  std::vector<uint32_t> length;  // length of the best word starting at each position
};

}  // namespace detail

// The most probable path through a run, as MPSegment::CalcBest returns it: a view into the
// buffers it ran with, valid until they serve another run.
class BestPath {
 public:
  explicit BestPath(const uint32_t* lengths) : lengths_(lengths) {}

  // Returns the length in code points (1 or more) of the first word of the most probable path
  // from position `i` of the run to its end. Along the path, the next word starts at
  // i + WordLength(i).
  uint32_t WordLength(size_t i) const { return lengths_[i]; }

 private:
  const uint32_t* lengths_;
};

// Const operations are safe for concurrent use; all working data is local to a call or in
// buffers the caller passes. Borrows its DictTrie, which must outlive it. Option of the cuts: the
// maximum word length in code points.
class MPSegment : public CutOverloads<MPSegment, SegmentTagged, detail::MPBuffers, size_t> {
 public:
  static constexpr size_t kDefaultOption = MAX_WORD_LENGTH;

  // Borrows `dict_trie`, which must be non-null.
  explicit MPSegment(const DictTrie* dict_trie) : dict_trie_(dict_trie) {}

  using CutOverloads::Cut;

  // Appends the words of [begin, end) to `words`, in order, none longer than `max_word_len` code
  // points, pointing into that run.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& words,
           size_t max_word_len, detail::MPBuffers& buffers) const {
    const size_t n = static_cast<size_t>(end - begin);
    const BestPath path = CalcBest(begin, n, max_word_len, buffers);
    for (size_t i = 0; i < n; i += path.WordLength(i)) {
      words.emplace_back(begin + i, begin + i + path.WordLength(i) - 1);
    }
  }

  // Returns the most probable path through the run of `n` code points at `begin`, as the length
  // of the first word of the best path from each position to the end (1 for a character without
  // a dictionary word), computed in one pass from the last position down that walks the trie
  // from each position as deep as the dictionary has words and no deeper than `max_word_len`.
  // Equal totals keep the shorter word; a total not above MIN_DOUBLE is never taken. (The trie's
  // keys are its entries' words, so a word found at depth d is d code points long.) The result
  // lives in `buffers`.
  BestPath CalcBest(const RuneStr* begin, size_t n, size_t max_word_len,
                    detail::MPBuffers& buffers) const {
    const Trie& trie = dict_trie_->GetTrie();
    const double lowest = dict_trie_->LowestWeight();
    detail::EnsureSize(buffers.ids, n);
    detail::EnsureSize(buffers.weight, n + 1);
    detail::EnsureSize(buffers.length, n);
    uint32_t* const ids = buffers.ids.data();
    double* const weight = buffers.weight.data();
    uint32_t* const length = buffers.length.data();
    for (size_t i = 0; i < n; ++i) ids[i] = trie.CharId(begin[i].rune);
    weight[n] = 0.0;
    for (size_t i = n; i-- > 0;) {
      double best = MIN_DOUBLE;
      size_t best_end = i + 1;  // one past the best word
      Trie::State state = Trie::kRoot;
      if (!trie.Step(state, ids[i])) {
        const double value = weight[i + 1] + lowest;
        if (value > best) best = value;
      } else {
        const uint32_t entry = trie.EntryAt(state);
        const double value = weight[i + 1] + (entry != 0 ? trie.EntryWeight(entry) : lowest);
        if (value > best) best = value;
        // Words from i to j - 1 with j - i <= max_word_len and j <= n.
        const size_t stop = max_word_len >= n - i ? n + 1 : i + max_word_len + 1;
        for (size_t j = i + 2; j < stop; ++j) {
          if (!trie.Step(state, ids[j - 1])) break;
          const uint32_t longer = trie.EntryAt(state);
          if (longer == 0) continue;
          const double total = weight[j] + trie.EntryWeight(longer);
          if (total > best) {
            best = total;
            best_end = j;
          }
        }
      }
      weight[i] = best;
      length[i] = static_cast<uint32_t>(best_end - i);
    }
    return BestPath(length);
  }

  bool Tag(const std::string& sentence,
           std::vector<std::pair<std::string, std::string>>& words) const override {
    return tagger_.Tag(sentence, words, *this);
  }

  const DictTrie* GetDictTrie() const override { return dict_trie_; }

 private:
  const DictTrie* dict_trie_;
  PosTagger tagger_;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_MP_SEGMENT_H_
