// Texts to counted documents (index::CountedDocs) for the segment writer: each text cut and its
// tokens counted by the one token rule of the texts pass (the same worker as TrainTexts and
// EncodeTexts), with no token list and no weighing: per text its length and each distinct
// token's text, column and occurrences.
//
//   index::CountedDocs counted;
//   batch::CountTexts(jieba, texts, choices, /*threads=*/2, WorkerPool::Shared(), counted);
//
// How: worker threads count chunks of consecutive texts; a chunk's tokens are numbered within
// the chunk and its distinct texts copied beside them (a worker's word table grows while other
// chunks are joined, so nothing reads it from another thread); the calling thread joins the
// chunks in text order, looking each worker's word up in the counted terms once per call.
//
// Thread-safety: the segmenter is only read; the texts must stay unchanged and alive for the
// call. Failures: std::overflow_error for a text of more than 2147483647 tokens, what
// hooks.between_chunks throws, std::bad_alloc; `counted` then keeps only the documents it had
// (terms it gained stay, unused).
#ifndef VEVUVUVIRIV_NATIVE_BATCH_COUNT_TEXTS_H_
#define VEVUVUVIRIV_NATIVE_BATCH_COUNT_TEXTS_H_

#include <cstddef>        // size_t
#include <cstdint>        // uint32_t
#include <string>         // texts of a chunk's words
#include <unordered_map>  // per worker: word id -> term
#include <vector>         // chunks

#include "native/batch/texts_to_bm25.h"  // Hooks, ChunkEnds, ForEachChunk, Worker, WordFilter
#include "native/bm25/limits.h"          // CheckDocumentSize
#include "native/index/counted.h"

namespace vevu::batch {

namespace detail {

// One chunk's counts, its words numbered from 0 in order of first sight.
struct CountedChunk {
  const Worker* worker = nullptr;
  std::vector<uint32_t> word_ids;  // the worker's id of each of the chunk's words
  std::string texts;               // their UTF-8 texts back to back
  std::vector<size_t> text_ends;
  std::vector<uint32_t> columns;
  std::vector<uint32_t> lengths;
  std::vector<size_t> ends;
  std::vector<index::TermCount> entries;  // chunk word numbers
};

// Counts texts [first, last) with `worker` into `chunk`; `numbers` (by the worker's word id:
// the chunk's number + 1, or 0) is scratch, left all zero however the call ends.
inline void CountChunk(const segment::Jieba& jieba, const std::vector<Text>& texts, size_t first,
                       size_t last, const Choices& choices, const WordFilter& filter,
                       Worker& worker, std::vector<uint32_t>& numbers, CountedChunk& chunk) {
  struct Zero {
    std::vector<uint32_t>& numbers;
    const std::vector<uint32_t>& words;
    ~Zero() {
      for (const uint32_t id : words) numbers[id] = 0;
    }
  } zero{numbers, chunk.word_ids};
  chunk.worker = &worker;
  for (size_t i = first; i < last; ++i) {
    const size_t tokens = worker.Count(jieba, texts[i], choices, filter);
    bm25::CheckDocumentSize(tokens);
    if (numbers.size() < worker.table.words().size()) {
      numbers.resize(worker.table.words().size(), 0);
    }
    for (const DocumentToken& token : worker.document) {
      uint32_t& number = numbers[token.id()];
      if (number == 0) {
        chunk.word_ids.push_back(token.id());
        chunk.texts.append(worker.table.Text(token.id()));
        chunk.text_ends.push_back(chunk.texts.size());
        chunk.columns.push_back(token.column());
        number = static_cast<uint32_t>(chunk.word_ids.size());
      }
      chunk.entries.push_back(index::TermCount{number - 1, token.tf});
    }
    chunk.lengths.push_back(static_cast<uint32_t>(tokens));
    chunk.ends.push_back(chunk.entries.size());
  }
}

// Appends a chunk's documents to `counted`; `terms` caches, per worker and word id, the term
// id + 1 (0: not looked up yet).
inline void JoinChunk(const CountedChunk& chunk,
                      std::unordered_map<const Worker*, std::vector<uint32_t>>& terms,
                      std::vector<uint32_t>& ids, index::CountedDocs& counted) {
  std::vector<uint32_t>& known = terms[chunk.worker];
  ids.resize(chunk.word_ids.size());
  for (size_t n = 0; n < chunk.word_ids.size(); ++n) {
    const uint32_t word = chunk.word_ids[n];
    if (known.size() <= word) known.resize(word + 1, 0);
    if (known[word] == 0) {
      const size_t begin = n == 0 ? 0 : chunk.text_ends[n - 1];
      const std::string_view text =
          std::string_view(chunk.texts).substr(begin, chunk.text_ends[n] - begin);
      known[word] = counted.terms.Id(text, chunk.columns[n]) + 1;
    }
    ids[n] = known[word] - 1;
  }
  size_t begin = 0;
  for (size_t d = 0; d < chunk.lengths.size(); ++d) {
    for (size_t e = begin; e < chunk.ends[d]; ++e) {
      counted.entries.push_back(index::TermCount{ids[chunk.entries[e].term], chunk.entries[e].tf});
    }
    begin = chunk.ends[d];
    counted.EndDocument(chunk.lengths[d]);
  }
}

}  // namespace detail

// Appends one counted document per text to `counted`; see the top of this file. `threads`
// counts the calling thread; chunks hold about `chunk_chars` code points.
inline void CountTexts(const segment::Jieba& jieba, const std::vector<Text>& texts,
                       const Choices& choices, size_t threads, parallel::WorkerPool& pool,
                       index::CountedDocs& counted, size_t chunk_chars = kChunkChars,
                       const Hooks& hooks = {}) {
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  std::vector<detail::CountedChunk> chunks(detail::ChunkEnds(texts, chunk_chars).size());
  std::unordered_map<const detail::Worker*, std::vector<uint32_t>> terms;
  std::vector<uint32_t> ids;
  const size_t before = counted.documents();
  try {
    detail::ForEachChunk(
        texts, chunk_chars, threads, pool, set,
        [&](detail::Worker& worker, size_t first, size_t last, size_t k) {
          thread_local std::vector<uint32_t> numbers;
          detail::CountChunk(jieba, texts, first, last, choices, filter, worker, numbers,
                             chunks[k]);
        },
        [&](size_t k) {
          detail::Run(hooks.between_chunks);
          detail::JoinChunk(chunks[k], terms, ids, counted);
          chunks[k] = detail::CountedChunk();
        });
  } catch (...) {
    counted.Truncate(before);
    throw;
  }
}

}  // namespace vevu::batch

#endif  // VEVUVUVIRIV_NATIVE_BATCH_COUNT_TEXTS_H_
