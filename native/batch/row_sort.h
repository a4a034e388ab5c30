// The distinct tokens of a document as the texts pass holds them (DocumentToken: column and
// word id as one key, and the count), and their sort by that key, the order of a row.
//
//   std::vector<detail::DocumentToken> tokens = ..., sorted;
//   std::vector<uint32_t> buckets;
//   detail::SortByKey(tokens, sorted, buckets);  // ascending keys; sorted, buckets: scratch
//
// Stateless: safe for concurrent use on distinct vectors. SortByKey leaves `tokens` a
// permutation of what it was even when it throws (std::bad_alloc growing the scratch).
#ifndef VEVUVUVIRIV_NATIVE_BATCH_ROW_SORT_H_
#define VEVUVUVIRIV_NATIVE_BATCH_ROW_SORT_H_

#include <algorithm>  // std::sort
#include <cstddef>    // size_t
#include <cstdint>    // uint32_t, uint64_t
#include <vector>     // tokens and scratch

namespace vevu::batch::detail {

// A distinct token of the document being counted: its column and id as one sort key (the order
// of a document row, see SortForRow), and its occurrences.
struct DocumentToken {
  uint64_t key;  // column << 32 | id
  uint32_t tf;   // occurrences (texts are below 2^32 characters)

  uint32_t column() const { return static_cast<uint32_t>(key >> 32); }
  uint32_t id() const { return static_cast<uint32_t>(key); }
};

// Sorts `tokens` by key with few comparisons that a processor cannot predict: the keys' columns
// are hashes, spread evenly, so a counting pass over their top bits into two to four times as
// many buckets as tokens leaves an insertion sort little to move. A document's few dozen tokens
// sort several times faster this way than with std::sort. Long documents, where the sort is a
// small part of the work, and where keys crafted to share their top bits would make the
// insertion sort quadratic, go to std::sort. `sorted` and `buckets` are working storage.
inline void SortByKey(std::vector<DocumentToken>& tokens, std::vector<DocumentToken>& sorted,
                      std::vector<uint32_t>& buckets) {
  constexpr size_t kMostForInsertion = 256;
  const size_t n = tokens.size();
  if (n > kMostForInsertion) {
    std::sort(tokens.begin(), tokens.end(),
              [](const DocumentToken& a, const DocumentToken& b) { return a.key < b.key; });
    return;
  }
  if (n > 16) {
    int bits = 1;
    while ((size_t{1} << bits) <= 2 * n) ++bits;
    const int shift = 64 - bits;
    buckets.assign((size_t{1} << bits) + 1, 0);
    for (const DocumentToken& token : tokens) ++buckets[(token.key >> shift) + 1];
    for (size_t b = 1; b < buckets.size(); ++b) buckets[b] += buckets[b - 1];
    sorted.resize(n);
    for (const DocumentToken& token : tokens) sorted[buckets[token.key >> shift]++] = token;
    tokens.swap(sorted);
  }
  for (size_t i = 1; i < n; ++i) {
    const DocumentToken token = tokens[i];
    size_t j = i;
    for (; j > 0 && tokens[j - 1].key > token.key; --j) tokens[j] = tokens[j - 1];
    tokens[j] = token;
  }
}

}  // namespace vevu::batch::detail

#endif  // VEVUVUVIRIV_NATIVE_BATCH_ROW_SORT_H_
