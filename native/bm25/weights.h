// The arithmetic of BM25 weights that needs no statistics: a document token's weight from its
// count and the document's length factor, and the normalisation of a query's weights. The
// encoder (bm25.cpp) and the batch layer's rows (native/batch/rows.h) both weigh with these, so
// their rows agree bit for bit.
//
//   const double K = bm25::BM25::Internal::LengthFactor(bm25, tokens);  // needs statistics
//   const double w = bm25::DocumentWeight(K, 3);                         // 3 / (K + 3)
//   bm25::Normalise(positions);  // a query's weights now sum to 1
//
// Stateless: safe for concurrent use on distinct entries. Nothing here allocates or throws.
#ifndef VEVUVUVIRIV_NATIVE_BM25_WEIGHTS_H_
#define VEVUVUVIRIV_NATIVE_BM25_WEIGHTS_H_

#include <cmath>    // std::fabs
#include <cstdint>  // int32_t

namespace vevu::bm25 {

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
