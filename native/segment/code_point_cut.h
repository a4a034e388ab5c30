// Cutting texts held as code points in place, 1, 2 or 4 bytes each (the widths in which a
// Python str stores its characters): one text at a time on this thread's reusable scratch, or
// many texts at once in chunks spread over the worker pool and handed back in order.
//
//   ScratchLease lease;                          // this thread's storage, reused between calls
//   CutScratch& scratch = lease.Get();
//   Decode(CharsView{chars, n, 2}, scratch);     // runes of n two-byte code points
//   jieba.CutDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
//   MeasureSpans(scratch, spans);                // each word as characters of the text
//
//   CutInChunks(jieba, &Jieba::CutDecoded, texts, WorkerPool::Shared(),
//               [&](const CutChunk& chunk) { ... });  // chunk 0, 1, 2, ... on this thread
//
// Thread-safety: a scratch belongs to one thread at a time (ScratchLease hands out this
// thread's); CutInChunks may run on any number of threads at once, sharing the pool and a
// read-only Jieba. Nothing here touches the Python interpreter. Failures: only allocation
// (std::bad_alloc), which leaves the scratch valid and ends CutInChunks as
// parallel::OrderedParallelFor describes.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_CODE_POINT_CUT_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_CODE_POINT_CUT_H_

#include <algorithm>   // std::max
#include <cstddef>     // size_t
#include <cstdint>     // uint8_t, uint16_t, uint32_t
#include <functional>  // std::function chunk work
#include <memory>      // the rune buffer
#include <utility>     // std::as_const
#include <vector>      // words, spans, chunks

#include "native/parallel/chunks.h"
#include "native/parallel/ordered_parallel_for.h"  // chunks on the pool, consumed in order
#include "native/parallel/worker_pool.h"           // WorkerPool
#include "native/segment/jieba.h"                  // Jieba, CutBuffers
#include "native/segment/unicode.h"                // RuneStr, WordRange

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

// The words of consecutive texts [first, first + ends.size()) of a batch: text first + j has
// the words spans[ends[j - 1]] to spans[ends[j] - 1] (from spans[0] for j = 0).
struct CutChunk {
  size_t first = 0;
  std::vector<size_t> ends;
  std::vector<WordSpan> spans;
};

// About this many characters of text make one chunk of a large batch: enough work (a few hundred
// microseconds) that handing a chunk between threads costs little beside it, small enough that
// the chunks in flight take little memory.
inline constexpr size_t kChunkChars = 16000;

// A smaller batch is cut in chunks of its size over 4 per thread, but of no fewer characters
// than this, so that every thread gets a share of it (a batch of one chunk would be cut by the
// calling thread alone).
inline constexpr size_t kSmallestChunkChars = 2000;

// Returns the characters per chunk for `texts` on `threads` threads, at most `largest`.
inline size_t ChunkChars(const std::vector<CharsView>& texts, size_t threads, size_t largest) {
  size_t total = 0;
  for (const CharsView& text : texts) total += text.length + 1;
  return std::min(largest, std::max(kSmallestChunkChars, total / (4 * threads)));
}

// Cuts every text of `texts` with `cut`, in chunks of at most about `chunk_chars` characters
// (ChunkChars) spread over the pool's workers and the calling thread, and calls consume(chunk)
// on the calling thread for each chunk in text order. At most a few chunks per thread are in
// flight, so the memory beside the caller's own results stays bounded however many texts there are.
// An exception from consume, or std::bad_alloc, ends the batch once no worker is inside it, and is
// rethrown.
template <class Consume>
void CutInChunks(const Jieba& jieba, DecodedCut cut, const std::vector<CharsView>& texts,
                 parallel::WorkerPool& pool, Consume&& consume, size_t chunk_chars = kChunkChars) {
  const size_t helpers = pool.Size();
  // Each text weighs one more than its characters, so that empty texts weigh something.
  const std::vector<size_t> ends =
      parallel::ChunkEnds(texts.size(), ChunkChars(texts, helpers + 1, chunk_chars),
                          [&texts](size_t i) { return texts[i].length + 1; });
  const parallel::ParallelLimits limits{helpers, 4 * (helpers + 1)};
  // Chunk k is built in slot k % window: the window keeps chunk k + window unclaimed until
  // chunk k has been consumed.
  std::vector<CutChunk> slots(limits.window);
  const std::function<void(size_t)> work = [&](size_t k) {
    CutChunk& chunk = slots[k % slots.size()];
    chunk.first = k == 0 ? 0 : ends[k - 1];
    chunk.ends.clear();
    chunk.spans.clear();
    ScratchLease lease;
    for (size_t i = chunk.first; i < ends[k]; ++i) {
      CutText(jieba, cut, texts[i], lease.Get(), chunk.spans);
      chunk.ends.push_back(chunk.spans.size());
    }
  };
  parallel::OrderedParallelFor(pool, ends.size(), limits, work,
                               [&](size_t k) { consume(std::as_const(slots[k % slots.size()])); });
}

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_CODE_POINT_CUT_H_
