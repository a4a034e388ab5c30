// Dictionary-free segmentation: ASCII by character-class rules, other runs by Viterbi labelling.
//
//   HMMModel model("/data/hmm_model.utf8");
//   HMMSegment segment(&model);
//   std::vector<std::string> words;
//   segment.Cut("abc3.14", words);  // {"abc3", ".", "14"}
//
// A run of non-ASCII characters is labelled with the states B, E, M, S of the model, and a word
// ends after every character labelled E or S.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_HMM_SEGMENT_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_HMM_SEGMENT_H_

#include <cstddef>  // size_t, std::ptrdiff_t
#include <cstdint>  // uint8_t states
#include <string>   // sentences and words
#include <vector>   // word lists and Viterbi tables

#include "native/segment/hmm_model.h"     // the model
#include "native/segment/segment_base.h"  // CutOverloads, MIN_DOUBLE
#include "native/segment/unicode.h"       // RuneStr, WordRange

namespace vevu::segment {

namespace detail {

inline bool IsAsciiLetter(Rune r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
inline bool IsAsciiDigit(Rune r) { return r >= '0' && r <= '9'; }

// Returns one past the ASCII word that starts at `begin` (begin < end, begin->rune < 0x80).
inline const RuneStr* AsciiWordEnd(const RuneStr* begin, const RuneStr* end) {
  const RuneStr* p = begin + 1;
  if (IsAsciiLetter(begin->rune)) {
    while (p != end && (IsAsciiLetter(p->rune) || IsAsciiDigit(p->rune))) ++p;
  } else if (IsAsciiDigit(begin->rune)) {
    while (p != end && (IsAsciiDigit(p->rune) || p->rune == '.')) ++p;
  }
  return p;
}

// Working tables of Viterbi labelling, reused from run to run (and, by the facade, from call
// to call on one thread); only the first n positions of a run of n are meaningful.
struct HMMBuffers {
  std::vector<double> weight;  // position-major: state y at position x is x * 4 + y
  std::vector<uint8_t> path;   // same layout: the best predecessor state
  std::vector<uint8_t> status;
};

}  // namespace detail

// Safe for concurrent Cut calls: every call keeps its tables local or in buffers the caller
// passes. Borrows the model, which must outlive the segmenter and stay unchanged. Its cuts take
// no option.
class HMMSegment : public CutOverloads<HMMSegment, SegmentBase, detail::HMMBuffers> {
 public:
  // Requires `model` to be non-null.
  explicit HMMSegment(const HMMModel* model) : model_(model) {}

  using CutOverloads::Cut;

  // Appends the words of [begin, end) to `res`. ASCII letters start a word that runs over the
  // following letters and digits, digits one that runs over digits and "."; every other ASCII
  // character is a word alone; runs of non-ASCII characters go to the Viterbi labelling.
  void Cut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res,
           detail::HMMBuffers& buffers) const {
    const RuneStr* left = begin;
    const RuneStr* right = begin;
    while (right != end) {
      if (right->rune >= 0x80) {
        ++right;
        continue;
      }
      if (left != right) InternalCut(left, right, res, buffers);
      left = right;
      right = detail::AsciiWordEnd(left, end);
      res.push_back(WordRange(left, right - 1));
      left = right;
    }
    if (left != right) InternalCut(left, right, res, buffers);
  }

  // Appends the words of the non-empty run [begin, end) as labelled by Viterbi.
  void InternalCut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res) const {
    detail::HMMBuffers buffers;
    InternalCut(begin, end, res, buffers);
  }

  // The same, with working tables that the caller reuses.
  void InternalCut(const RuneStr* begin, const RuneStr* end, std::vector<WordRange>& res,
                   detail::HMMBuffers& buffers) const {
    const size_t n = static_cast<size_t>(end - begin);
    Label(begin, n, buffers);
    const uint8_t* status = buffers.status.data();
    const RuneStr* left = begin;
    for (size_t i = 0; i < n; ++i) {
      if (status[i] % 2 == 1) {  // E or S closes a word
        res.push_back(WordRange(left, begin + i));
        left = begin + i + 1;
      }
    }
  }

  // Replaces `status` with the most probable state of each character of the non-empty run
  // [begin, end). Only a strictly better score replaces the running best, which starts at
  // MIN_DOUBLE with predecessor E; the last state is E unless S scores strictly higher or either
  // score is not a number.
  void Viterbi(const RuneStr* begin, const RuneStr* end, std::vector<size_t>& status) const {
    detail::HMMBuffers buffers;
    const size_t n = static_cast<size_t>(end - begin);
    Label(begin, n, buffers);
    status.assign(buffers.status.begin(), buffers.status.begin() + static_cast<std::ptrdiff_t>(n));
  }

 private:
  // Viterbi over the run of n >= 1 code points at `begin`, leaving one state per character in
  // buffers.status. Each candidate score is (previous + transition) + emission, in that order.
  void Label(const RuneStr* begin, size_t n, detail::HMMBuffers& buffers) const {
    constexpr size_t kStates = HMMModel::STATUS_SUM;
    detail::EnsureSize(buffers.weight, n * kStates);
    detail::EnsureSize(buffers.path, n * kStates);
    detail::EnsureSize(buffers.status, n);
    double* const weight = buffers.weight.data();
    uint8_t* const path = buffers.path.data();
    const auto& trans = model_->transProb;

    const double* emit = model_->EmitRow(begin[0].rune);
    for (size_t y = 0; y < kStates; ++y) weight[y] = model_->startProb[y] + emit[y];
    for (size_t x = 1; x < n; ++x) {
      emit = model_->EmitRow(begin[x].rune);
      const double* prev = weight + (x - 1) * kStates;
      double* cur = weight + x * kStates;
      uint8_t* from = path + x * kStates;
      for (size_t y = 0; y < kStates; ++y) {
        double best = MIN_DOUBLE;
        uint8_t best_from = HMMModel::E;
        const double em = emit[y];
        size_t count = 0;
        const uint8_t* from_states = model_->Predecessors(y, count);
        for (size_t k = 0; k < count; ++k) {
          const size_t p = from_states[k];
          const double t = prev[p] + trans[p][y] + em;
          if (t > best) {
            best = t;
            best_from = static_cast<uint8_t>(p);
          }
        }
        cur[y] = best;
        from[y] = best_from;
      }
    }

    uint8_t* const status = buffers.status.data();
    const double* last = weight + (n - 1) * kStates;
    status[n - 1] = last[HMMModel::E] >= last[HMMModel::S] ? HMMModel::E : HMMModel::S;
    for (size_t x = n - 1; x >= 1; --x) status[x - 1] = path[x * kStates + status[x]];
  }

  const HMMModel* model_;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_HMM_SEGMENT_H_
