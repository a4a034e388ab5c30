// Cutting texts held as code points in place, 1, 2 or 4 bytes each (the widths in which a
// Python str stores its characters), one text at a time on this thread's reusable scratch.
// Many texts at once, in chunks over the worker pool, are the batch layer's
// (native/batch/chunks.h: CutInChunks).
//
//   ScratchLease lease;                          // this thread's storage, reused between calls
//   CutScratch& scratch = lease.Get();
//   Decode(CharsView{chars, n, 2}, scratch);     // runes of n two-byte code points
//   jieba.CutDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
//   MeasureSpans(scratch, spans);                // each word as characters of the text
//
// Thread-safety: a scratch belongs to one thread at a time (ScratchLease hands out this
// thread's); the cuts only read the Jieba. Nothing here touches the Python interpreter.
// Failures: only allocation (std::bad_alloc), which leaves the scratch valid.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_CODE_POINT_CUT_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_CODE_POINT_CUT_H_

#include <algorithm>  // std::max
#include <cstddef>    // size_t
#include <cstdint>    // uint8_t, uint16_t, uint32_t
#include <memory>     // the rune buffer
#include <vector>     // words, spans

#include "native/segment/jieba.h"    // Jieba, CutBuffers
#include "native/segment/unicode.h"  // RuneStr, WordRange

namespace vevu::segment {

// The `length` code points at `data`, `width` bytes each (1, 2 or 4), none of them a
// surrogate, their UTF-8 form shorter than 4 GiB. Borrowed: whoever made the view keeps the
// characters alive and unchanged while it is used.
struct CharsView {
  const void* data;
  size_t length;
  unsigned width;
};

// Returns `visit(chars, length)`, `chars` being the view's characters as const uint8_t*,
// const uint16_t* or const uint32_t*; `visit` is instantiated once per width.
template <class Visit>
decltype(auto) VisitChars(const CharsView& text, Visit&& visit) {
  switch (text.width) {
    case 1:
      return visit(static_cast<const uint8_t*>(text.data), text.length);
    case 2:
      return visit(static_cast<const uint16_t*>(text.data), text.length);
    default:
      return visit(static_cast<const uint32_t*>(text.data), text.length);
  }
}

// A word as the characters [start, start + count) of its text: the largest code point among
// them (which decides the storage width of a str made of them) and a hash of them all.
struct WordSpan {
  uint32_t start;
  uint32_t count;
  uint32_t max_char;
  uint32_t hash;
};

// Returns the hash WordSpan keeps for the `count` code points at `chars` (the same whatever
// their storage width).
template <class Char>
uint32_t HashChars(const Char* chars, size_t count) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < count; ++i) hash = (hash ^ uint32_t{chars[i]}) * 16777619u;
  return hash;
}

// A reusable buffer of a text's code points as the records a cut of a decoded text reads (see
// DecodeRunes). Owns its records; one thread at a time.
struct DecodedRunes {
  // Records readable past the last code point, so that a caller may read a word's first three
  // code points without a branch on its length (the texts pass keys its words so).
  static constexpr size_t kPadding = 2;

  std::unique_ptr<RuneStr[]> runes;
  size_t capacity = 0;  // code points that fit without growing (the padding not counted)
};

// Makes decoded.runes[0, text.length) the code points of `text`, followed by kPadding records
// whose code points are unspecified. The other fields of a record do not depend on the text
// (the byte positions, which only words made from a UTF-8 string need, are 0: no cut of a
// decoded text reads them; the index is the position; the length 1), so they are written once,
// when the buffer grows, and a call writes only the code points. A failed growth
// (std::bad_alloc) leaves the buffer empty and valid.
inline void DecodeRunes(const CharsView& text, DecodedRunes& decoded) {
  if (text.length > decoded.capacity) {
    decoded.runes.reset();
    decoded.capacity = 0;
    const size_t records = text.length + DecodedRunes::kPadding;
    decoded.runes.reset(new RuneStr[records]);
    for (size_t i = 0; i < records; ++i) {
      decoded.runes[i] = RuneStr{0, 0, 0, static_cast<uint32_t>(i), 1};
    }
    decoded.capacity = text.length;
  }
  RuneStr* const out = decoded.runes.get();
  VisitChars(text, [&](const auto* chars, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i].rune = chars[i];
  });
}

// One thread's working storage for cuts, reused from call to call; a cut allocates nothing once
// it has grown. Storage grown by a very long text is released after that cut (ScratchLease).
struct CutScratch {
  // Kept between cuts only up to this many characters.
  static constexpr size_t kKeptRunes = size_t{1} << 16;

  bool busy = false;  // a cut on this thread is using it
  DecodedRunes decoded;
  size_t rune_count = 0;
  std::vector<WordRange> words;
  std::vector<WordSpan> spans;
  CutBuffers buffers;

  const RuneStr* Begin() const { return decoded.runes.get(); }
  const RuneStr* End() const { return decoded.runes.get() + rune_count; }
};

// Marks the thread's scratch as in use for its lifetime. A cut that starts while it is in use
// (a finalizer that cuts, run by a garbage collection during the result's allocation) gets
// storage of its own instead.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local CutScratch shared;
    if (shared.busy) {
      own_ = std::make_unique<CutScratch>();
      scratch_ = own_.get();
    } else {
      scratch_ = &shared;
    }
    scratch_->busy = true;
  }

  // Copying would release the scratch twice.
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  ~ScratchLease() {
    if (scratch_->decoded.capacity > CutScratch::kKeptRunes) *scratch_ = CutScratch();
    scratch_->busy = false;
  }

  CutScratch& Get() { return *scratch_; }

 private:
  std::unique_ptr<CutScratch> own_;
  CutScratch* scratch_;
};

// Makes scratch's runes the code points of `text` (DecodeRunes).
inline void Decode(const CharsView& text, CutScratch& scratch) {
  DecodeRunes(text, scratch.decoded);
  scratch.rune_count = text.length;
}

// Appends to `spans` the characters of each word of scratch.words, in order: everything a str
// of the word needs that can be worked out without the interpreter.
// (No exact reserve: appending text after text to one chunk's spans must grow geometrically.)
inline void MeasureSpans(const CutScratch& scratch, std::vector<WordSpan>& spans) {
  for (const WordRange& word : scratch.words) {
    uint32_t max_char = 0;
    uint32_t hash = 2166136261u;  // HashChars, fused with the maximum
    for (const RuneStr* r = word.left; r <= word.right; ++r) {
      max_char = std::max(max_char, r->rune);
      hash = (hash ^ r->rune) * 16777619u;
    }
    spans.push_back(WordSpan{static_cast<uint32_t>(word.left - scratch.Begin()),
                             static_cast<uint32_t>(word.right - word.left + 1), max_char, hash});
  }
}

// One of the Jieba cuts of a decoded text, e.g. &Jieba::CutDecoded or &Jieba::CutForSearchDecoded.
using DecodedCut = void (Jieba::*)(const RuneStr*, const RuneStr*, std::vector<WordRange>&,
                                   CutBuffers&) const;

// Cuts `text` with `cut` on `scratch` and appends its words to `spans`.
inline void CutText(const Jieba& jieba, DecodedCut cut, const CharsView& text, CutScratch& scratch,
                    std::vector<WordSpan>& spans) {
  Decode(text, scratch);
  scratch.words.clear();
  (jieba.*cut)(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
  MeasureSpans(scratch, spans);
}

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_CODE_POINT_CUT_H_
