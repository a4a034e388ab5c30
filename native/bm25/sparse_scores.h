// Scores of every query against every document, for sparse rows keyed by 32-bit token indices:
// the in-memory counterpart of a vector store's inner-product search over the rows that the
// batch encoders make.
//
//   CsrView queries{rows_q, indptr_q, indices_q, data_q};
//   CsrView documents{rows_d, indptr_d, indices_d, data_d};
//   std::vector<double> scores(rows_q * rows_d);
//   SparseDotScores(queries, documents, scores.data());
//   // scores[q * rows_d + d]: the sum, over the columns the two rows share, of their products
//
// No matrix of 2^32 columns is ever materialised: the documents become their posting lists
// (posting_lists.h), and each query entry finds its column's list by binary search. Products
// are added by the scoring rule of posting_lists.h, the one the local index's top-k search
// follows, so both give the same bits.
// Reads its inputs only; safe to run concurrently on shared inputs with separate outputs.
// Throws std::length_error for more than 2147483647 documents, std::bad_alloc.
#ifndef VEVUVUVIRIV_NATIVE_BM25_SPARSE_SCORES_H_
#define VEVUVUVIRIV_NATIVE_BM25_SPARSE_SCORES_H_

#include <algorithm>  // std::fill
#include <cstddef>    // size_t
#include <cstdint>    // int32_t

#include "native/bm25/posting_lists.h"  // CsrView, PostingLists, ForEachProduct

namespace vevu::bm25 {

// Writes the query-document scores into out[q * documents.rows + d] (rows_q x rows_d values,
// zero where nothing is shared). For every pair, the products are added in the order of the
// query row's entries, so rows whose columns ascend give the plain ascending-column sum.
inline void SparseDotScores(const CsrView& queries, const CsrView& documents, double* out) {
  const PostingLists lists = PostingLists::Build(documents);
  const PostingsView view = lists.View();
  const size_t width = documents.rows;
  std::fill(out, out + queries.rows * width, 0.0);
  for (size_t q = 0; q < queries.rows; ++q) {
    double* const row = out + q * width;
    ForEachProduct(view, queries.indices, queries.data, queries.indptr[q], queries.indptr[q + 1],
                   [row](int32_t d, double product) { row[d] += product; });
  }
}

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_SPARSE_SCORES_H_
