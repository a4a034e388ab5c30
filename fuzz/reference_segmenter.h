// The segmenter's cuts written out plainly from their definitions, as oracles for the engine's
// optimised ones: the same dictionary and HMM model, none of the engine's cut code.
//
//   using fuzzing::Reference;
//   const Reference reference(jieba, runes);  // runes: the decoded sentence
//   std::vector<fuzzing::Span> mixed = fuzzing::ReferenceCut(reference, &Reference::Mixed);
//
// A Reference holds references to the facade's dictionary and model and to `runes`, which must
// outlive it; it changes nothing, so threads may share one.
#ifndef VEVUVUVIRIV_FUZZ_REFERENCE_SEGMENTER_H_
#define VEVUVUVIRIV_FUZZ_REFERENCE_SEGMENTER_H_

#include <array>    // Viterbi cells
#include <cstddef>  // size_t
#include <vector>   // spans, DAGs and Viterbi tables

#include "native/segment/jieba.h"    // the facade's dictionary and HMM model
#include "native/segment/unicode.h"  // RuneStrArray

namespace vevu::fuzzing {

// A word as a span of code points of the decoded sentence.
struct Span {
  size_t offset;
  size_t length;
  bool operator==(const Span& o) const { return offset == o.offset && length == o.length; }
};

// The cuts written out plainly from their definitions, as oracles for the engine's optimised
// ones. Each appends the spans of the run of `n` code points at runes[offset].
class Reference {
 public:
  Reference(const segment::Jieba& jieba, const segment::RuneStrArray& runes)
      : dict_(jieba.GetDictTrie()), model_(jieba.GetHMMModel()), runes_(runes) {}

  // Maximal separator-free runs and single separators, in order.
  std::vector<Span> Ranges() const {
    const auto separator = [](segment::Rune r) {
      return r == ' ' || r == '\t' || r == '\n' || r == 0xFF0C || r == 0x3002;
    };
    std::vector<Span> ranges;
    size_t start = 0;
    for (size_t i = 0; i < runes_.size(); ++i) {
      if (!separator(runes_[i].rune)) continue;
      if (i > start) ranges.push_back(Span{start, i - start});
      ranges.push_back(Span{i, 1});
      start = i + 1;
    }
    if (start < runes_.size()) ranges.push_back(Span{start, runes_.size() - start});
    return ranges;
  }

  // Maximum probability over the word graph: from the last position down, the first match
  // with the strictly greatest total wins; a position without one is a single character.
  void MP(size_t offset, size_t n, std::vector<Span>& out) const {
    std::vector<segment::Dag> dags;
    const segment::RuneStr* run = runes_.begin() + offset;
    dict_.Find(run, run + n, dags, segment::MAX_WORD_LENGTH);
    std::vector<double> best(n + 1, 0.0);
    std::vector<size_t> length(n, 1);
    for (size_t i = n; i-- > 0;) {
      best[i] = segment::MIN_DOUBLE;
      for (const segment::DagMatch& m : dags[i].matches) {
        const double value =
            best[m.first + 1] + (m.second != nullptr ? m.second->weight : dict_.LowestWeight());
        if (value > best[i]) {
          best[i] = value;
          length[i] = m.second != nullptr ? m.second->word.size() : 1;
        }
      }
    }
    for (size_t i = 0; i < n; i += length[i]) out.push_back(Span{offset + i, length[i]});
  }

  // ASCII words by character class; runs of other characters labelled by Viterbi.
  void HMM(size_t offset, size_t n, std::vector<Span>& out) const {
    const auto letter = [](segment::Rune r) { return (r | 0x20) >= 'a' && (r | 0x20) <= 'z'; };
    const auto digit = [](segment::Rune r) { return r >= '0' && r <= '9'; };
    size_t pending = n;  // start of a run of non-ASCII characters, n when none
    size_t i = 0;
    while (i < n) {
      const segment::Rune r = runes_[offset + i].rune;
      if (r > 127) {
        if (pending == n) pending = i;
        ++i;
        continue;
      }
      if (pending != n) Viterbi(offset + pending, i - pending, out);
      pending = n;
      size_t j = i + 1;
      const auto rune = [&](size_t k) { return runes_[offset + k].rune; };
      if (letter(r)) {
        while (j < n && (letter(rune(j)) || digit(rune(j)))) ++j;
      } else if (digit(r)) {
        while (j < n && (digit(rune(j)) || rune(j) == '.')) ++j;
      }
      out.push_back(Span{offset + i, j - i});
      i = j;
    }
    if (pending != n) Viterbi(offset + pending, n - pending, out);
  }

  // The dictionary cut with every run of re-cuttable single characters cut by HMM.
  void Mixed(size_t offset, size_t n, std::vector<Span>& out) const {
    std::vector<Span> words;
    MP(offset, n, words);
    const auto recuttable = [&](const Span& w) {
      return w.length == 1 && !dict_.IsUserSingleRune(runes_[w.offset].rune);
    };
    for (size_t i = 0; i < words.size();) {
      if (!recuttable(words[i])) {
        out.push_back(words[i++]);
        continue;
      }
      size_t j = i;
      while (j < words.size() && recuttable(words[j])) ++j;
      HMM(words[i].offset, j - i, out);
      i = j;
    }
  }

  // The mixed cut with, before each word, its dictionary words of two characters (if it has
  // three or more) and then of three (if it has four or more), each group by start.
  void Search(size_t offset, size_t n, std::vector<Span>& out) const {
    std::vector<Span> words;
    Mixed(offset, n, words);
    for (const Span& w : words) {
      for (size_t sub = 2; sub <= 3 && sub < w.length; ++sub) {
        for (size_t s = 0; s + sub <= w.length; ++s) {
          const segment::RuneStr* first = runes_.begin() + w.offset + s;
          if (dict_.Find(first, first + sub) != nullptr) out.push_back(Span{w.offset + s, sub});
        }
      }
      out.push_back(w);
    }
  }

 private:
  // States B, E, M, S; a word ends at E or S. Only a strictly greater score replaces the
  // running best, which starts at MIN_DOUBLE with predecessor E; the last state is E unless S
  // scores strictly higher or either is not a number.
  void Viterbi(size_t offset, size_t n, std::vector<Span>& out) const {
    using segment::HMMModel;
    const auto emit = [&](size_t state, size_t x) {
      return HMMModel::GetEmitProb(*model_.emitProbVec[state], runes_[offset + x].rune,
                                   segment::MIN_DOUBLE);
    };
    std::vector<std::array<double, 4>> weight(n);
    std::vector<std::array<size_t, 4>> from(n);
    for (size_t y = 0; y < 4; ++y) weight[0][y] = model_.startProb[y] + emit(y, 0);
    for (size_t x = 1; x < n; ++x) {
      for (size_t y = 0; y < 4; ++y) {
        weight[x][y] = segment::MIN_DOUBLE;
        from[x][y] = HMMModel::E;
        const double em = emit(y, x);
        for (size_t p = 0; p < 4; ++p) {
          const double t = weight[x - 1][p] + model_.transProb[p][y] + em;
          if (t > weight[x][y]) {
            weight[x][y] = t;
            from[x][y] = p;
          }
        }
      }
    }
    std::vector<size_t> state(n);
    state[n - 1] =
        weight[n - 1][HMMModel::E] >= weight[n - 1][HMMModel::S] ? HMMModel::E : HMMModel::S;
    for (size_t x = n - 1; x >= 1; --x) state[x - 1] = from[x][state[x]];
    size_t start = 0;
    for (size_t x = 0; x < n; ++x) {
      if (state[x] % 2 == 1) {
        out.push_back(Span{offset + start, x - start + 1});
        start = x + 1;
      }
    }
  }

  const segment::DictTrie& dict_;
  const segment::HMMModel& model_;
  const segment::RuneStrArray& runes_;
};

// Returns the spans of `cut` (a member of Reference) over every range of the sentence.
inline std::vector<Span> ReferenceCut(const Reference& reference,
                                      void (Reference::*cut)(size_t, size_t, std::vector<Span>&)
                                          const) {
  std::vector<Span> spans;
  for (const Span& range : reference.Ranges()) (reference.*cut)(range.offset, range.length, spans);
  return spans;
}

}  // namespace vevu::fuzzing

#endif  // VEVUVUVIRIV_FUZZ_REFERENCE_SEGMENTER_H_
