// The order in which every search of the library ranks what it found: score, higher first,
// NaN after every number; equal scores (-0.0 and 0.0 among them) by the place in the searched
// rows, part then document, lower first. top_k.h (rows of one matrix: part 0) and
// native/index/search.h (documents of several segments) both rank with it, so the two searches
// answer in one order.
//
//   std::sort(hits.begin(), hits.end(), Better);          // best first
//   std::nth_element(first, first + k, last, Better);     // a strict weak order, NaN included
//
// Stateless; nothing here allocates or throws.
#ifndef VEVUVUVIRIV_NATIVE_BM25_RANKING_H_
#define VEVUVUVIRIV_NATIVE_BM25_RANKING_H_

#include <cmath>    // std::isnan
#include <cstdint>  // uint32_t

namespace vevu::bm25 {

// One thing found: its score and its place in the order of the rows searched.
struct Hit {
  double score;
  uint32_t part;  // the matrix or segment, in search order
  uint32_t doc;   // the row or document within it
};

// True when `a` ranks before `b`: a strict weak order even with NaN scores, as std::sort and
// std::nth_element require.
inline bool Better(const Hit& a, const Hit& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.part != b.part ? a.part < b.part : a.doc < b.doc;
}

}  // namespace vevu::bm25

#endif  // VEVUVUVIRIV_NATIVE_BM25_RANKING_H_
