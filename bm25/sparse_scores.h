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
// No matrix of 2^32 columns is ever materialised: the documents become one posting list per
// column that occurs in them, and each query entry finds its column's list by binary search.
// Reads its inputs only; safe to run concurrently on shared inputs with separate outputs.
#ifndef VEVUVUVIRIV_BM25_SPARSE_SCORES_H_
#define VEVUVUVIRIV_BM25_SPARSE_SCORES_H_

#include <algorithm>  // std::sort, std::lower_bound
#include <cstddef>    // size_t
#include <cstdint>    // int64_t
#include <vector>     // postings

namespace quarn::typing::text {

// A read-only CSR matrix: row r holds indices[indptr[r] .. indptr[r + 1]) and the same range
// of data. Requires indptr[0] == 0 and indptr ascending; columns may come in any order.
struct CsrView {
  size_t rows;
  const int64_t* indptr;
  const int64_t* indices;
  const double* data;
};

// Writes the query-document scores into out[q * documents.rows + d] (rows_q x rows_d values,
// zero where nothing is shared). For every pair, the products are added in the order of the
// query row's entries, so rows whose columns ascend give the plain ascending-column sum.
inline void SparseDotScores(const CsrView& queries, const CsrView& documents, double* out) {
  struct Posting {
    int64_t column;
    size_t row;
    double value;
  };
  std::vector<Posting> postings;
  postings.reserve(static_cast<size_t>(documents.indptr[documents.rows]));
  for (size_t d = 0; d < documents.rows; ++d) {
    for (int64_t k = documents.indptr[d]; k < documents.indptr[d + 1]; ++k) {
      postings.push_back(Posting{documents.indices[k], d, documents.data[k]});
    }
  }
  std::sort(postings.begin(), postings.end(), [](const Posting& a, const Posting& b) {
    return a.column != b.column ? a.column < b.column : a.row < b.row;
  });
  const size_t width = documents.rows;
  std::fill(out, out + queries.rows * width, 0.0);
  for (size_t q = 0; q < queries.rows; ++q) {
    double* const row = out + q * width;
    for (int64_t k = queries.indptr[q]; k < queries.indptr[q + 1]; ++k) {
      const int64_t column = queries.indices[k];
      const double weight = queries.data[k];
      auto it =
          std::lower_bound(postings.begin(), postings.end(), column,
                           [](const Posting& posting, int64_t c) { return posting.column < c; });
      for (; it != postings.end() && it->column == column; ++it) {
        row[it->row] += weight * it->value;
      }
    }
  }
}

}  // namespace quarn::typing::text

#endif  // VEVUVUVIRIV_BM25_SPARSE_SCORES_H_
