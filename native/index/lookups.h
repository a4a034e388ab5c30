// Questions about a segment's documents that a keeper of segments asks before it deletes or
// replaces them: which documents hold these keys, and what those documents add to the BM25
// statistics (what deleting them takes away).
//
//   const std::vector<int64_t> docs = FindKeys(segment, {"a", "b"}, &deletions);  // -1: none
//   const TermStatistics gone = StatisticsOf(segment, &marked);   // null: every document
//
// Read-only; safe for concurrent use. StatisticsOf throws FormatError from a damaged block.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_LOOKUPS_H_
#define VEVUVUVIRIV_NATIVE_INDEX_LOOKUPS_H_

#include <cstddef>        // size_t
#include <cstdint>        // fixed widths
#include <string>         // term texts
#include <string_view>    // keys
#include <unordered_map>  // the keys asked for
#include <vector>         // results

#include "native/index/deletions.h"
#include "native/index/postings.h"
#include "native/index/segment.h"
#include "native/index/segment_builder.h"  // TermStatistics

namespace vevu::index {

// For each key, the lowest document holding it that `deletions` (may be null) does not mark,
// or -1. One pass over the segment's keys.
inline std::vector<int64_t> FindKeys(const Segment& segment,
                                     const std::vector<std::string_view>& keys,
                                     const Deletions* deletions) {
  std::unordered_map<std::string_view, std::vector<size_t>> asked;
  for (size_t i = 0; i < keys.size(); ++i) asked[keys[i]].push_back(i);
  std::vector<int64_t> found(keys.size(), -1);
  size_t left = asked.size();
  for (uint32_t doc = 0; doc < segment.documents() && left > 0; ++doc) {
    if (deletions != nullptr && deletions->Contains(doc)) continue;
    const auto key = segment.Key(doc);
    if (!key.has_value()) continue;
    const auto it = asked.find(*key);
    if (it == asked.end() || found[it->second.front()] != -1) continue;
    for (const size_t i : it->second) found[i] = doc;
    --left;
  }
  return found;
}

// What the documents `marked` marks (every document when null) add to BM25 statistics: the
// documents with tokens, their tokens, and per term its occurrences and documents among them
// (terms they do not hold left out). Every document: from the term table alone; some: one pass
// over every posting.
inline TermStatistics StatisticsOf(const Segment& segment, const Deletions* marked) {
  TermStatistics statistics;
  for (uint32_t doc = 0; doc < segment.documents(); ++doc) {
    if (marked != nullptr && !marked->Contains(doc)) continue;
    const uint32_t length = segment.Length(doc);
    statistics.documents += length > 0 ? 1 : 0;
    statistics.total_length += length;
  }
  TermCursor cursor;
  for (size_t t = 0; t < segment.term_count(); ++t) {
    const TermRecord& term = segment.term(t);
    int64_t occurrences = static_cast<int64_t>(term.occurrences);
    int64_t holding = term.documents;
    if (marked != nullptr) {
      occurrences = 0;
      holding = 0;
      for (cursor.Reset(segment.postings(), term); cursor.doc() != kEndDoc; cursor.Next()) {
        if (!marked->Contains(cursor.doc())) continue;
        occurrences += cursor.tf();
        ++holding;
      }
      if (holding == 0) continue;
    }
    statistics.texts.emplace_back(segment.TermText(term));
    statistics.occurrences.push_back(occurrences);
    statistics.holding.push_back(holding);
  }
  return statistics;
}

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_LOOKUPS_H_
