// Texts to BM25 statistics and sparse rows in one native pass: cut each text, keep the words that
// are tokens, count them per document, and train on the counts or encode them, without making a
// token list per text.
//
//   const std::u32string text = U"北京大学的学生";
//   const std::vector<batch::Text> input = {batch::Text{text.data(), text.size(), 4}};
//   batch::Choices choices;                 // search cut; fillers and stop words dropped
//   batch::TrainTexts(bm25, jieba, input, choices, /*threads=*/2, WorkerPool::Shared());
//   SparseRows rows;
//   batch::EncodeTexts(bm25, jieba, input, choices, batch::Kind::kDocuments, 2,
//                      WorkerPool::Shared(), rows);
//
// The result is exactly that of the token lists path: the words of the cut, less the dropped
// ones, and their bigrams when chosen (bigrams.h), given to BM25::train (TokenBatch) or
// to append_documents / append_queries, bit for bit, whatever the number of threads. How: worker
// threads cut chunks of consecutive texts; each thread keeps its own word table (a word's code
// points, UTF-8 text, column and verdict stored once, however often it occurs) and, when
// training, its own counts, which are added up in a fixed order at the end (integers: the sum
// does not depend on who counted what); rows are made per chunk and joined in text order. The
// parts: the token rule (token_rule.h), the word table (word_table.h), a thread's worker that
// cuts and counts (worker.h), the row order (row_sort.h), the rows (rows.h) and the chunks of a
// call (chunks.h); this file holds the training counts and the three entry points.
//
// Thread-safety: the encoder must not change during a call (the caller holds its lock: shared
// for encoding, exclusive for training); the segmenter is read-only. The texts' characters must
// stay unchanged and alive for the call. Failures: TrainTexts changes the encoder only in its
// last step, all or nothing; EncodeTexts leaves `rows` as it was when it throws.
#ifndef VEVUVUVIRIV_NATIVE_BATCH_TEXTS_TO_BM25_H_
#define VEVUVUVIRIV_NATIVE_BATCH_TEXTS_TO_BM25_H_

#include <cstddef>     // size_t
#include <cstdint>     // int32_t, int64_t
#include <functional>  // std::function of the parallel loop and the hooks
#include <stdexcept>   // std::runtime_error
#include <utility>     // std::forward
#include <vector>      // texts, chunks, rows

#include "native/batch/chunks.h"      // ChunkEnds, RunInOrder: the chunking of every batch call
#include "native/batch/rows.h"        // AppendDocumentRow, AppendQueryRow, CountedRows
#include "native/batch/token_rule.h"  // Text, Cut, Choices, WordFilter
#include "native/batch/worker.h"
#include "native/bm25/bm25.h"
#include "native/bm25/internal.h"  // CountAdded, AddCounts
#include "native/bm25/limits.h"    // CheckDocumentCount, CheckTokenCount, CheckDocumentSize
#include "native/bm25/sparse_rows.h"
#include "native/parallel/worker_pool.h"
#include "native/segment/jieba.h"
#include "native/util/object_pool.h"

namespace vevu::batch {

enum class Kind { kDocuments, kQueries };

// Code points of the texts of one chunk of work, unless a call asks for other chunks.
inline constexpr size_t kChunkChars = size_t{1} << 14;

// What the caller runs on the calling thread during a call. `between_chunks` runs after each
// chunk of texts is cut (some milliseconds apart), before anything is changed: whatever it
// throws ends the call as any other failure does (a Python binding checks for Ctrl-C there).
// `before_change` runs once, just before a training call changes the encoder (after the last
// between_chunks): from then on the encoder is being changed. Either may be empty.
struct Hooks {
  std::function<void()> between_chunks;
  std::function<void()> before_change;
};

namespace detail {

// The workers of one call, lent to whichever thread does a chunk.
using WorkerSet = util::ObjectPool<Worker>;

// Runs work(worker, first, last, k) for the texts [first, last) of every chunk k, each with a
// worker of `set`, and consume(k) in chunk order; see RunInOrder.
template <class Work, class Consume>
void ForEachChunk(const std::vector<Text>& texts, size_t chunk_chars, size_t threads,
                  parallel::WorkerPool& pool, WorkerSet& set, Work&& work, Consume&& consume) {
  const std::vector<size_t> ends = ChunkEnds(texts, chunk_chars);
  RunInOrder(
      ends.size(), threads, pool,
      [&](size_t k) {
        WorkerSet::Lease lease(set);
        work(lease.object(), k == 0 ? 0 : ends[k - 1], ends[k], k);
      },
      std::forward<Consume>(consume));
}

// Runs `hook` unless it is empty.
inline void Run(const std::function<void()>& hook) {
  if (hook) hook();
}

// Adds the document the worker just counted (`tokens` tokens) to its counts.
inline void CountDocument(const bm25::BM25& bm25, Worker& worker, size_t tokens) {
  if (tokens == 0) return;  // skipped, as an empty token list is
  bm25::CheckDocumentSize(tokens);
  ++worker.documents;
  worker.length += static_cast<int64_t>(tokens);
  if (worker.counts.size() < worker.table.words().size()) {
    worker.counts.resize(worker.table.words().size());
  }
  for (const DocumentToken& token : worker.document) {
    worker.counts[token.id()] +=
        bm25::BM25::Internal::CountAdded(bm25, static_cast<int32_t>(token.tf));
  }
}
// Adds the counts of every worker, in the order they were made, to `bm25` in one step. A word
// that several workers counted gives the encoder one entry each, which it adds up in turn; the
// counts are positive, so checking each partial sum refuses exactly the totals that would pass
// the limit. (Adding them up here first took a second hash table of every word, a serial step
// longer than the encoder's own.)
inline void AddCounts(bm25::BM25& bm25, const WorkerSet& set) {
  int64_t documents = 0;
  int64_t length = 0;
  size_t entries = 0;
  for (const auto& worker : set.all()) {
    documents += worker->documents;
    length += worker->length;
    entries += worker->counts.size();
  }
  bm25::CheckDocumentCount(documents);
  std::vector<bm25::BM25::Internal::KeyCount> counts;
  counts.reserve(entries);
  for (const auto& worker : set.all()) {
    const std::vector<int64_t>& by_id = worker->counts;
    for (uint32_t id = 0; id < by_id.size(); ++id) {
      const int64_t count = by_id[id];
      if (count == 0) continue;  // dropped, or never in a trained document
      bm25::CheckTokenCount(count);
      counts.push_back(
          bm25::BM25::Internal::KeyCount{worker->table.Text(id), static_cast<int32_t>(count)});
    }
  }
  bm25::BM25::Internal::AddCounts(bm25, counts, static_cast<int32_t>(documents), length);
}

}  // namespace detail

// Adds each text's tokens as one document, as BM25::train of the token lists would (texts
// without tokens are skipped): all or nothing. Throws std::runtime_error "trainning tokens_vec
// should not be empty" for no texts, std::overflow_error when a count would pass its limit;
// `bm25` is unchanged on any failure. `threads` counts the calling thread; at most
// pool.Size() others help. Chunks of work hold about `chunk_chars` code points (tests make
// them small). `hooks` run as Hooks says.
inline void TrainTexts(bm25::BM25& bm25, const segment::Jieba& jieba,
                       const std::vector<Text>& texts, const Choices& choices, size_t threads,
                       parallel::WorkerPool& pool, size_t chunk_chars = kChunkChars,
                       const Hooks& hooks = {}) {
  if (texts.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  detail::ForEachChunk(
      texts, chunk_chars, threads, pool, set,
      [&](detail::Worker& worker, size_t first, size_t last, size_t /*chunk*/) {
        for (size_t i = first; i < last; ++i) {
          const size_t tokens = worker.Count(jieba, texts[i], choices, filter);
          detail::CountDocument(bm25, worker, tokens);
        }
      },
      [&](size_t /*chunk*/) { detail::Run(hooks.between_chunks); });
  detail::Run(hooks.before_change);
  detail::AddCounts(bm25, set);
}

// Appends one row per text to `rows`: BM25::append_documents (kDocuments) or append_queries
// (kQueries) of the texts' tokens, an empty row for a text without tokens. Throws what those
// throw ("BM25 has not been initialized" once a text has tokens and the encoder no
// statistics); `rows` then keeps only the rows it had. Runs hooks.between_chunks as Hooks
// says.
inline void EncodeTexts(const bm25::BM25& bm25, const segment::Jieba& jieba,
                        const std::vector<Text>& texts, const Choices& choices, Kind kind,
                        size_t threads, parallel::WorkerPool& pool, bm25::SparseRows& rows,
                        size_t chunk_chars = kChunkChars, const Hooks& hooks = {}) {
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  std::vector<bm25::SparseRows> parts(detail::ChunkEnds(texts, chunk_chars).size());
  const size_t before = rows.rows();
  try {
    detail::ForEachChunk(
        texts, chunk_chars, threads, pool, set,
        [&](detail::Worker& worker, size_t first, size_t last, size_t chunk) {
          for (size_t i = first; i < last; ++i) {
            const size_t tokens = worker.Count(jieba, texts[i], choices, filter);
            if (kind == Kind::kDocuments) {
              detail::AppendDocumentRow(bm25, worker, tokens, parts[chunk]);
            } else {
              detail::AppendQueryRow(bm25, worker, tokens, parts[chunk]);
            }
          }
        },
        [&](size_t chunk) {
          detail::Run(hooks.between_chunks);
          rows.Append(parts[chunk]);
          parts[chunk] = bm25::SparseRows();
        });
  } catch (...) {
    rows.Truncate(before);
    throw;
  }
}

// Trains as TrainTexts, then appends the rows that EncodeTexts (kDocuments) would append with
// the statistics so updated, cutting each text once: the documents' counts are kept until the
// statistics are final, then weighed. Throws as TrainTexts, leaving `bm25` and `rows`
// unchanged; a failure while weighing (memory) leaves the training done and `rows` as it was.
// hooks.between_chunks runs between the chunks of the cut only: once trained, the weighing
// (a small part of the work) runs to its end.
inline void TrainAndEncodeTexts(bm25::BM25& bm25, const segment::Jieba& jieba,
                                const std::vector<Text>& texts, const Choices& choices,
                                size_t threads, parallel::WorkerPool& pool, bm25::SparseRows& rows,
                                size_t chunk_chars = kChunkChars, const Hooks& hooks = {}) {
  if (texts.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  std::vector<detail::CountedRows> counted(detail::ChunkEnds(texts, chunk_chars).size());
  detail::ForEachChunk(
      texts, chunk_chars, threads, pool, set,
      [&](detail::Worker& worker, size_t first, size_t last, size_t chunk) {
        for (size_t i = first; i < last; ++i) {
          const size_t tokens = worker.Count(jieba, texts[i], choices, filter);
          detail::CountDocument(bm25, worker, tokens);
          detail::KeepCounts(worker, tokens, counted[chunk]);
        }
      },
      [&](size_t /*chunk*/) { detail::Run(hooks.between_chunks); });
  detail::Run(hooks.before_change);
  detail::AddCounts(bm25, set);

  std::vector<bm25::SparseRows> parts(counted.size());
  const size_t before = rows.rows();
  try {
    size_t entries = 0;  // at most: the tokens of one column add up to one entry
    for (const detail::CountedRows& chunk : counted) entries += chunk.entries.size();
    rows.Reserve(entries, texts.size());
    detail::RunInOrder(
        counted.size(), threads, pool,
        [&](size_t chunk) {
          detail::AppendCountedRows(bm25, counted[chunk], parts[chunk]);
          counted[chunk] = detail::CountedRows();
        },
        [&](size_t chunk) {
          rows.Append(parts[chunk]);
          parts[chunk] = bm25::SparseRows();
        });
  } catch (...) {
    rows.Truncate(before);
    throw;
  }
}

}  // namespace vevu::batch

#endif  // VEVUVUVIRIV_NATIVE_BATCH_TEXTS_TO_BM25_H_
