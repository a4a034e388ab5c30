// Questions about a segment's documents that a keeper of segments asks before it deletes or
// replaces them: which documents hold these keys, and what those documents add to the BM25
// statistics (what deleting them takes away).
//
//   const std::vector<int64_t> docs = FindKeys(segment, {"a", "b"}, &deletions);  // -1: none
//   const TermStatistics gone = StatisticsOf(segment, &marked);   // null: every document
//
// Read-only; safe for concurrent use. StatisticsOf throws FormatError from a damaged block it
// decodes.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_LOOKUPS_H_
#define VEVUVUVIRIV_NATIVE_INDEX_LOOKUPS_H_

#include <algorithm>      // std::lower_bound, std::min
#include <cstddef>        // size_t, std::ptrdiff_t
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

// The documents `marked` marks, ascending.
inline std::vector<uint32_t> MarkedDocs(const Deletions& marked) {
  std::vector<uint32_t> docs;
  docs.reserve(marked.count());
  for (uint32_t doc = 0; doc < marked.documents(); ++doc) {
    if (marked.Contains(doc)) docs.push_back(doc);
  }
  return docs;
}

// The first of the ascending `docs` from `from` that is at or after `target` (docs.size() for
// none): galloping, since the answer is most often close when many documents are marked.
inline size_t FirstAtOrAfter(const std::vector<uint32_t>& docs, size_t from, uint32_t target) {
  size_t low = from;
  size_t high = from;
  for (size_t step = 1; high < docs.size() && docs[high] < target; step *= 2) {
    low = high + 1;
    high += step;
  }
  const auto begin = docs.begin();
  const auto found =
      std::lower_bound(begin + static_cast<std::ptrdiff_t>(low),
                       begin + static_cast<std::ptrdiff_t>(std::min(high, docs.size())), target);
  return static_cast<size_t>(found - begin);
}

// The occurrences and the number of the documents `marked` marks (`docs`: the same, ascending)
// among the postings of `term`, read from the first marked document to the last. A term of
// many more blocks than there are marked documents (the common terms, which hold most
// postings): the cursor and the list leapfrog, each moved to the other's next document, so
// that the blocks between two marked documents are passed by their skip entries, undecoded,
// and a tf is unpacked only for a block holding a marked document. Any other term: a decoded
// block at a time, its documents looked up in the bitset in one tight loop (less per posting
// than a search in the list, or than a cursor's step), its tfs unpacked only when it holds a
// marked document.
inline void CountAmong(TermCursor& cursor, const PostingsView& view, const TermRecord& term,
                       const Deletions& marked, const std::vector<uint32_t>& docs,
                       int64_t& occurrences, int64_t& holding) {
  occurrences = 0;
  holding = 0;
  if (docs.empty()) return;
  cursor.Prepare(view, term);
  cursor.Seek(docs.front());
  if (BlocksOf(term.documents) <= 2 * docs.size()) {
    while (cursor.doc() <= docs.back()) {  // kEndDoc is past every document
      const uint32_t* const begin = cursor.rest_begin();
      const size_t count = static_cast<size_t>(cursor.rest_end() - begin);
      int64_t hits = 0;
      for (size_t i = 0; i < count; ++i) hits += marked.Contains(begin[i]) ? 1 : 0;
      if (hits != 0) {
        const uint32_t* const tfs = cursor.rest_tfs();
        for (size_t i = 0; i < count; ++i) {
          if (marked.Contains(begin[i])) occurrences += tfs[i];
        }
        holding += hits;
      }
      cursor.NextGeq(begin[count - 1] + 1);  // the next block's first posting, or the end
    }
    return;
  }
  size_t at = 0;
  while (cursor.doc() != kEndDoc) {
    at = FirstAtOrAfter(docs, at, cursor.doc());
    if (at == docs.size()) return;
    if (docs[at] == cursor.doc()) {
      occurrences += cursor.tf();
      ++holding;
      if (++at == docs.size()) return;
    }
    cursor.NextGeq(docs[at]);
  }
}

// What the documents `marked` marks (every document when null) add to BM25 statistics: the
// documents with tokens, their tokens, and per term its occurrences and documents among them
// (terms they do not hold left out). Every document: from the term table alone; some: the
// postings of each term from the first marked document on, a common term's only in the blocks
// that may hold a marked document (CountAmong).
inline TermStatistics StatisticsOf(const Segment& segment, const Deletions* marked) {
  TermStatistics statistics;
  std::vector<uint32_t> docs;
  if (marked != nullptr) docs = MarkedDocs(*marked);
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
      CountAmong(cursor, segment.postings(), term, *marked, docs, occurrences, holding);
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
