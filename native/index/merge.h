// Merges segments into one, dropping deleted documents and keeping the order (segment order,
// then document number): documents are copied through in order (texts read block by block,
// each input block decompressed once, and compressed again into the new segment's blocks), then
// the term tables are merged k-way in (column, text) order and each merged term's postings
// decoded from its segments one term at a time, renumbered and encoded again. Memory: a
// renumbering table of 4 bytes per input document, the inputs' term tables (decoded when they
// were opened), one text block and the first texts the new dictionary is trained on, and one
// term's postings, whatever the segments' size; the pages of the inputs read are given back as
// it goes (after each segment's documents, and every few thousand terms), so that the mapped
// inputs do not stay resident whole.
//
//   const BuiltSegment built = Merge({{a.get(), &a_deletions}, {b.get(), nullptr}}, folder);
//
// Failures: as SegmentBuilder (the caller removes the folder), FormatError from a damaged input
// block (of postings or of texts), what `between_steps` throws (run on the calling thread every few
// thousand terms).
#ifndef VEVUVUVIRIV_NATIVE_INDEX_MERGE_H_
#define VEVUVUVIRIV_NATIVE_INDEX_MERGE_H_

#include <cstddef>      // size_t
#include <cstdint>      // fixed widths
#include <functional>   // std::function
#include <stdexcept>    // std::length_error
#include <string>       // the folder
#include <string_view>  // texts
#include <vector>       // maps, postings

#include "native/index/search.h"  // SearchPart: a segment and its deletions
#include "native/index/segment.h"
#include "native/index/segment_builder.h"

namespace vevu::index {

inline BuiltSegment Merge(const std::vector<SearchPart>& parts, const std::string& folder,
                          const std::function<void()>& between_steps = {}) {
  constexpr uint32_t kGone = kEndDoc;
  SegmentBuilder builder(folder);
  std::vector<std::vector<uint32_t>> renumbered(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    const Segment& segment = *parts[p].segment;
    renumbered[p].assign(segment.documents(), kGone);
    for (uint32_t doc = 0; doc < segment.documents(); ++doc) {
      if (parts[p].deletions != nullptr && parts[p].deletions->Contains(doc)) continue;
      renumbered[p][doc] = builder.documents();
      builder.AddDocument(segment.Length(doc), segment.Key(doc), segment.Text(doc));
    }
    segment.DropPages();
  }
  if (between_steps) between_steps();
  std::vector<size_t> next(parts.size(), 0);  // each segment's next term
  std::vector<uint32_t> docs;
  std::vector<uint32_t> tfs;
  std::vector<size_t> holding;  // the segments whose next term is the smallest
  TermCursor cursor;
  for (size_t merged = 0;; ++merged) {
    if (merged % 4096 == 4095) {
      for (const SearchPart& part : parts) part.segment->DropPages();
      if (between_steps) between_steps();
    }
    holding.clear();
    uint32_t column = 0;
    std::string_view text;
    for (size_t p = 0; p < parts.size(); ++p) {
      const Segment& segment = *parts[p].segment;
      if (next[p] == segment.term_count()) continue;
      const TermRecord& term = segment.term(next[p]);
      const std::string_view term_text = segment.TermText(term);
      if (!holding.empty() &&
          (term.column > column || (term.column == column && term_text > text))) {
        continue;
      }
      if (holding.empty() || term.column < column || term_text < text) holding.clear();
      holding.push_back(p);
      column = term.column;
      text = term_text;
    }
    if (holding.empty()) break;
    docs.clear();
    tfs.clear();
    for (const size_t p : holding) {
      const Segment& segment = *parts[p].segment;
      cursor.Reset(segment.postings(), segment.term(next[p]));
      for (; cursor.doc() != kEndDoc; cursor.Next()) {
        const uint32_t doc = renumbered[p][cursor.doc()];
        if (doc == kGone) continue;
        docs.push_back(doc);
        tfs.push_back(cursor.tf());
      }
    }
    if (!docs.empty()) builder.AddTerm(column, text, docs.data(), tfs.data(), docs.size());
    for (const size_t p : holding) ++next[p];  // after AddTerm: `text` views segment p's table
  }
  return builder.Finish();
}

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_MERGE_H_
