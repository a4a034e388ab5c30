// The limits of an encoder's statistics, and the errors that say a training step would pass them:
// written once for BM25's own training and the batch layer's texts, which count on their own.
//
//   bm25::CheckDocumentSize(tokens.size());       // a document's length is a 32-bit count
//   bm25::CheckDocumentCount(documents);          // so is the number of documents
//   bm25::CheckTokenCount(int64_t{count} + add);  // and each token's count
//
// Each throws std::overflow_error (and changes nothing) when the value does not fit; the
// messages are part of the encoder's behaviour. Pure functions: safe from any thread.
#ifndef VEVUVUVIRIV_NATIVE_BM25_LIMITS_H_
#define VEVUVUVIRIV_NATIVE_BM25_LIMITS_H_

#include <cstddef>    // size_t
#include <cstdint>    // int32_t, int64_t
#include <limits>     // the 32-bit count limit
#include <stdexcept>  // std::overflow_error

namespace vevu::bm25 {

// Counts (documents, a token's documents or occurrences, a document's tokens) are 32-bit.
inline constexpr int32_t kCountMax = std::numeric_limits<int32_t>::max();
inline constexpr int32_t kCountMin = std::numeric_limits<int32_t>::min();

// Throws when a document has more tokens than a count can hold.
inline void CheckDocumentSize(size_t tokens) {
  if (tokens > static_cast<size_t>(kCountMax)) {
    throw std::overflow_error("BM25 document has more than 2147483647 tokens");
  }
}

// Throws when a number of documents does not fit a count.
inline void CheckDocumentCount(int64_t documents) {
  if (documents > kCountMax || documents < kCountMin) {
    throw std::overflow_error("BM25 document count would exceed 2147483647");
  }
}

// Throws when a token's count does not fit a count.
inline void CheckTokenCount(int64_t count) {
  if (count > kCountMax || count < kCountMin) {
    throw std::overflow_error("BM25 count of a token would exceed 2147483647");
  }
}

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_LIMITS_H_
