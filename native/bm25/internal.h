// BM25::Internal: the one door through which native callers that count documents themselves
// (native/batch: texts cut and counted in one pass) reach an encoder's counting and weighing,
// so that their statistics and rows come from the same arithmetic as train and the batch
// encoders, bit for bit. The Python-facing API of BM25 does not include it.
//
//   using Internal = bm25::BM25::Internal;
//   counts[id] += Internal::CountAdded(bm25, tf);           // what one document adds
//   Internal::AddCounts(bm25, key_counts, documents, length);  // all or nothing
//   Internal::RequireStatistics(bm25);
//   const double K = Internal::LengthFactor(bm25, tokens);  // then bm25::DocumentWeight(K, tf)
//
// Thread-safety as the encoder's: AddCounts changes it (exclusive access), the others only
// read (shared access). Ownership: nothing is kept; the keys given to AddCounts are copied.
// Failures: AddCounts checks every limit and throws std::overflow_error (or std::bad_alloc)
// leaving the statistics unchanged; RequireStatistics throws "BM25 has not been initialized".
#ifndef VEVUVUVIRIV_NATIVE_BM25_INTERNAL_H_
#define VEVUVUVIRIV_NATIVE_BM25_INTERNAL_H_

#include <cstddef>  // size_t
#include <cstdint>  // int32_t, int64_t
#include <vector>   // counts

#include "native/bm25/bm25.h"
#include "native/bm25/weights.h"  // DocumentWeight, Normalise: the weighing without statistics

namespace vevu::bm25 {

class BM25::Internal {
 public:
  // One distinct key of a document, and what it adds to the key's count.
  using KeyCount = BM25::KeyCount;

  // Returns what one document adds to the count of a token it holds `count` times: 1 when the
  // encoder counts documents, else `count`.
  static int32_t CountAdded(const BM25& bm25, int32_t count) { return bm25._count_added(count); }
  // Adds `counts` (distinct keys) to the token table, `documents` to the document count and
  // `length` to the length total, as training does.
  static void AddCounts(BM25& bm25, const std::vector<KeyCount>& counts, int32_t documents,
                        int64_t length) {
    bm25._add_counts(counts, documents, length);
  }
  // Throws "BM25 has not been initialized" unless the statistics can encode.
  static void RequireStatistics(const BM25& bm25) { bm25._require_statistics(); }
  // Returns K = ((length / average) x b + (1 - b)) x k1 of a document of `length` tokens.
  static double LengthFactor(const BM25& bm25, size_t length) {
    return bm25._length_factor(length);
  }
};

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_INTERNAL_H_
