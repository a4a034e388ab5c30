// Texts worked on in chunks of consecutive texts over the worker pool: where the chunks end, the
// loop that runs them and hands them back in order, and the plain cut of a batch in chunks
// (CutInChunks, for Jieba.cut_many). The texts pass (texts_to_bm25.h) and the counting for
// segments (count_texts.h) chunk their texts here too, so every batch call chunks alike.
//
//   CutInChunks(jieba, &Jieba::CutDecoded, texts, WorkerPool::Shared(),
//               [&](const CutChunk& chunk) { ... });  // chunk 0, 1, 2, ... on this thread
//   detail::RunInOrder(ends.size(), threads, pool, work, consume);
//
// Thread-safety: any number of calls may run at once, sharing the pool and a read-only Jieba;
// the texts' characters must stay unchanged and alive for a call. Nothing here touches the
// Python interpreter. Failures: what the work or `consume` throws, or std::bad_alloc, ends the
// call once no worker is inside it and is rethrown (parallel::OrderedParallelFor).
#ifndef VEVUVUVIRIV_NATIVE_BATCH_CHUNKS_H_
#define VEVUVUVIRIV_NATIVE_BATCH_CHUNKS_H_

#include <algorithm>   // std::min, std::max
#include <cstddef>     // size_t
#include <functional>  // std::function chunk work
#include <utility>     // std::as_const, std::forward
#include <vector>      // ends, chunks

#include "native/parallel/chunks.h"
#include "native/parallel/ordered_parallel_for.h"  // chunks on the pool, consumed in order
#include "native/parallel/worker_pool.h"           // WorkerPool
#include "native/segment/code_point_cut.h"         // CharsView, CutText, ScratchLease, WordSpan
#include "native/segment/jieba.h"

namespace vevu::batch {

namespace detail {

// Returns where each chunk of consecutive texts ends: chunks of about `chunk_chars` code points
// (each text weighs one more than its characters, so that empty texts weigh something), a
// longer text alone.
inline std::vector<size_t> ChunkEnds(const std::vector<segment::CharsView>& texts,
                                     size_t chunk_chars) {
  return parallel::ChunkEnds(texts.size(), chunk_chars,
                             [&texts](size_t i) { return texts[i].length + 1; });
}

// Runs work(k) for every k in [0, count) on up to `threads` threads (the calling one included)
// and consume(k) on the calling thread in order of k; see OrderedParallelFor.
template <class Consume>
void RunInOrder(size_t count, size_t threads, parallel::WorkerPool& pool,
                const std::function<void(size_t)>& work, Consume&& consume) {
  if (count == 0) return;
  const size_t helpers = std::min(std::max<size_t>(threads, 1) - 1, count - 1);
  parallel::OrderedParallelFor(pool, count, {helpers, 2 * (helpers + 1)}, work,
                               std::forward<Consume>(consume));
}

}  // namespace detail

// The words of consecutive texts [first, first + ends.size()) of a batch: text first + j has
// the words spans[ends[j - 1]] to spans[ends[j] - 1] (from spans[0] for j = 0).
struct CutChunk {
  size_t first = 0;
  std::vector<size_t> ends;
  std::vector<segment::WordSpan> spans;
};

// About this many characters of text make one chunk of a large batch: enough work (a few hundred
// microseconds) that handing a chunk between threads costs little beside it, small enough that
// the chunks in flight take little memory.
inline constexpr size_t kCutChunkChars = 16000;

// A smaller batch is cut in chunks of its size over 4 per thread, but of no fewer characters
// than this, so that every thread gets a share of it (a batch of one chunk would be cut by the
// calling thread alone).
inline constexpr size_t kSmallestChunkChars = 2000;

// Returns the characters per chunk for `texts` on `threads` threads, at most `largest`.
inline size_t ChunkChars(const std::vector<segment::CharsView>& texts, size_t threads,
                         size_t largest) {
  size_t total = 0;
  for (const segment::CharsView& text : texts) total += text.length + 1;
  return std::min(largest, std::max(kSmallestChunkChars, total / (4 * threads)));
}

// Cuts every text of `texts` with `cut`, in chunks of at most about `chunk_chars` characters
// (ChunkChars) spread over the pool's workers and the calling thread, and calls consume(chunk)
// on the calling thread for each chunk in text order. At most a few chunks per thread are in
// flight, so the memory beside the caller's own results stays bounded however many texts there
// are.
template <class Consume>
void CutInChunks(const segment::Jieba& jieba, segment::DecodedCut cut,
                 const std::vector<segment::CharsView>& texts, parallel::WorkerPool& pool,
                 Consume&& consume, size_t chunk_chars = kCutChunkChars) {
  const size_t helpers = pool.Size();
  const std::vector<size_t> ends =
      detail::ChunkEnds(texts, ChunkChars(texts, helpers + 1, chunk_chars));
  const parallel::ParallelLimits limits{helpers, 4 * (helpers + 1)};
  // Chunk k is built in slot k % window: the window keeps chunk k + window unclaimed until
  // chunk k has been consumed.
  std::vector<CutChunk> slots(limits.window);
  const std::function<void(size_t)> work = [&](size_t k) {
    CutChunk& chunk = slots[k % slots.size()];
    chunk.first = k == 0 ? 0 : ends[k - 1];
    chunk.ends.clear();
    chunk.spans.clear();
    segment::ScratchLease lease;
    for (size_t i = chunk.first; i < ends[k]; ++i) {
      segment::CutText(jieba, cut, texts[i], lease.Get(), chunk.spans);
      chunk.ends.push_back(chunk.spans.size());
    }
  };
  parallel::OrderedParallelFor(pool, ends.size(), limits, work,
                               [&](size_t k) { consume(std::as_const(slots[k % slots.size()])); });
}

}  // namespace vevu::batch

#endif  // VEVUVUVIRIV_NATIVE_BATCH_CHUNKS_H_
