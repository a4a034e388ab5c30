// The k best rows for each query row over posting lists: an exact inner-product search, the
// in-memory counterpart of a vector store's top-k over the rows the batch encoders make.
//
//   const PostingsView lists = built.View();             // or arrays read from disk, checked
//   std::vector<int64_t> ids(queries.rows * k);
//   std::vector<double> scores(queries.rows * k);
//   TopK(lists, queries, k, /*threads=*/2, WorkerPool::Shared(), ids.data(), scores.data());
//   // ids[q * k + j]: the j-th best row of query q, or -1; scores[q * k + j] its score, or 0.0
//
// A row is a candidate of a query when it holds at least one of the query's columns; its score
// follows the scoring rule of posting_lists.h, so it equals SparseDotScores's bit for bit.
// Candidates rank as every search ranks (ranking.h): by score, higher first, ties (and -0.0
// against 0.0) by row number, lower first, NaN scores after every number. Fewer than k candidates
// leave -1 and 0.0 at the end.
//
// Each query row is worked on by one thread, so the results do not depend on `threads`. Every
// thread that runs a query keeps an accumulator of 9 bytes per row of the largest matrix it has
// searched (reused by later calls, so a single query never pays for clearing it), zero between
// queries. The lists and queries are read only; the outputs of different calls must not
// overlap. A failed call (std::bad_alloc, or what `between_chunks` throws) leaves the outputs
// partly written.
#ifndef VEVUVUVIRIV_NATIVE_BM25_TOP_K_H_
#define VEVUVUVIRIV_NATIVE_BM25_TOP_K_H_

#include <algorithm>   // std::nth_element, std::sort, std::min
#include <cstddef>     // size_t
#include <cstdint>     // int32_t, int64_t, uint8_t
#include <functional>  // std::function
#include <vector>      // the accumulator, candidates

#include "native/bm25/posting_lists.h"
#include "native/bm25/ranking.h"  // Hit, Better: the order of every search
#include "native/parallel/ordered_parallel_for.h"
#include "native/parallel/worker_pool.h"

namespace vevu::bm25 {

namespace top_k_detail {

// One thread's working memory: scores of the rows touched by the current query, a mark per
// touched row and the list of touched rows. All zero and empty between queries.
class Accumulator {
 public:
  // The accumulator of the calling thread, with room for `rows` rows.
  static Accumulator& ForThread(size_t rows) {
    thread_local Accumulator accumulator;
    if (accumulator.scores_.size() < rows) {
      accumulator.scores_.resize(rows, 0.0);
      accumulator.marks_.resize(rows, 0);
    }
    return accumulator;
  }

  // Writes query q's k best rows and their scores to ids[0, k) and scores[0, k).
  void Search(const PostingsView& lists, const CsrView& queries, size_t q, size_t k, int64_t* ids,
              double* scores) {
    const Clear clear(*this);
    ForEachProduct(lists, queries.indices, queries.data, queries.indptr[q], queries.indptr[q + 1],
                   [this](int32_t row, double product) {
                     if (marks_[row] == 0) {
                       marks_[row] = 1;
                       touched_.push_back(row);
                     }
                     scores_[row] += product;
                   });
    candidates_.clear();
    candidates_.reserve(touched_.size());
    for (const int32_t row : touched_) {
      candidates_.push_back(Hit{scores_[row], 0, static_cast<uint32_t>(row)});
    }
    const size_t found = std::min(k, candidates_.size());
    if (found < candidates_.size()) {
      std::nth_element(candidates_.begin(), candidates_.begin() + found, candidates_.end(), Better);
    }
    std::sort(candidates_.begin(), candidates_.begin() + found, Better);
    for (size_t j = 0; j < found; ++j) {
      ids[j] = candidates_[j].doc;
      scores[j] = candidates_[j].score;
    }
    std::fill(ids + found, ids + k, int64_t{-1});
    std::fill(scores + found, scores + k, 0.0);
  }

 private:
  // Puts the touched rows back to zero on every way out of a search.
  class Clear {
   public:
    explicit Clear(Accumulator& accumulator) : accumulator_(accumulator) {}
    Clear(const Clear&) = delete;
    Clear& operator=(const Clear&) = delete;
    ~Clear() {
      for (const int32_t row : accumulator_.touched_) {
        accumulator_.scores_[row] = 0.0;
        accumulator_.marks_[row] = 0;
      }
      accumulator_.touched_.clear();
    }

   private:
    Accumulator& accumulator_;
  };

  std::vector<double> scores_;
  std::vector<uint8_t> marks_;
  std::vector<int32_t> touched_;
  std::vector<Hit> candidates_;
};

}  // namespace top_k_detail

// Writes the k best rows of every query row of `queries` and their scores into
// ids[q * k, (q + 1) * k) and scores[q * k, (q + 1) * k); see the top of this file. Uses up to
// `threads` threads: the calling one and workers of `pool`. `between_chunks` runs on the calling
// thread between chunks of queries; whatever it throws ends the call. Trusts `lists` (see
// PostingsView) and `queries` (a valid CSR matrix).
inline void TopK(const PostingsView& lists, const CsrView& queries, size_t k, size_t threads,
                 parallel::WorkerPool& pool, int64_t* ids, double* scores,
                 const std::function<void()>& between_chunks = {}) {
  if (queries.rows == 0 || k == 0) return;
  // A few chunks per thread balance queries of uneven cost; a chunk of several queries keeps
  // the hand-over cost small against a query's work.
  const size_t per_chunk = std::max<size_t>(1, queries.rows / (8 * std::max<size_t>(threads, 1)));
  const size_t chunks = (queries.rows + per_chunk - 1) / per_chunk;
  const size_t helpers = std::min(std::max<size_t>(threads, 1) - 1, chunks - 1);
  const std::function<void(size_t)> work = [&](size_t chunk) {
    top_k_detail::Accumulator& accumulator = top_k_detail::Accumulator::ForThread(lists.row_count);
    const size_t last = std::min(queries.rows, (chunk + 1) * per_chunk);
    for (size_t q = chunk * per_chunk; q < last; ++q) {
      accumulator.Search(lists, queries, q, k, ids + q * k, scores + q * k);
    }
  };
  parallel::OrderedParallelFor(pool, chunks, {helpers, chunks}, work, [&](size_t) {
    if (between_chunks) between_chunks();
  });
}

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_TOP_K_H_
