// The arithmetic of BM25, every formula once: a token's idf from its count, a document's length
// factor, a document token's weight from its count and that factor, and the normalisation of a
// query's weights. The encoder (bm25.cpp) computes with these from its statistics, and the batch
// layer's rows (native/batch/rows.h) and the segment search (native/index/search.h) reach them
// through it or directly, so that every row and score agrees bit for bit.
//
//   const double idf = bm25::Idf(documents, 4);                     // ln((N + 1) / 4.5)
//   const double K = bm25::LengthFactor(b, k1, average, tokens);    // or Internal::LengthFactor
//   const double w = bm25::DocumentWeight(K, 3);                    // 3 / (K + 3)
//   bm25::Normalise(positions);  // a query's weights now sum to 1
//
// Stateless: safe for concurrent use on distinct entries. Nothing here allocates or throws.
#ifndef VEVUVUVIRIV_NATIVE_BM25_WEIGHTS_H_
#define VEVUVUVIRIV_NATIVE_BM25_WEIGHTS_H_

#include <cmath>    // std::fabs, std::log
#include <cstddef>  // size_t
#include <cstdint>  // int32_t, int64_t

namespace vevu::bm25 {

// Returns ln((N + 1) / (f + 0.5)) for a token counted f = `count` times over N = `documents`
// documents (a token never seen weighs as one counted once).
inline double Idf(int32_t documents, int32_t count) {
  const double n_plus_one = static_cast<double>(static_cast<int64_t>(documents) + 1);
  return std::log(n_plus_one / (static_cast<double>(count) + 0.5));
}

// Returns K = ((length / average) x b + (1 - b)) x k1 of a document of `length` tokens,
// evaluated in exactly this order.
inline double LengthFactor(double b, double k1, double average, size_t length) {
  const double dl = static_cast<double>(length);
  return ((dl / average) * b + (1.0 - b)) * k1;
}

// Returns the weight count / (K + count) of a token that a document holds `count` times, K
// being the document's length factor (BM25::Internal::LengthFactor).
inline double DocumentWeight(double length_factor, int32_t count) {
  const double tf = static_cast<double>(count);
  return 0.0 + tf / (length_factor + tf);  // as a new entry of 0.0 plus the weight
}

// Divides every weight (the `second` of each entry) by the plain sum of the weights, summed in
// the entries' order, or by the sum of their absolute values when that sum is 0.
template <typename Entries>
void Normalise(Entries& entries) {
  double sum = 0.0;
  for (const auto& entry : entries) sum += entry.second;
  if (sum == 0.0) {
    // The signed weights cancel out: their absolute values scale them instead, which keeps
    // their signs and proportions (and so the ranking of documents) and every weight finite.
    double absolute = 0.0;
    for (const auto& entry : entries) absolute += std::fabs(entry.second);
    if (!(absolute > 0.0)) return;  // all zero: nothing to scale
    sum = absolute;
  }
  for (auto& entry : entries) entry.second /= sum;
}

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_WEIGHTS_H_
