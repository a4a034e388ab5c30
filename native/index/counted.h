// Counted documents: per document its length (tokens) and its distinct terms with their
// frequencies, the terms held once each by text (TermTable) with their columns. What the
// texts pass counts (native/batch/count_texts.h) and the segment writer buffers.
//
//   CountedDocs counted;
//   const uint32_t id = counted.terms.Id("北京", BM25::token_index("北京"));
//   counted.entries.push_back({id, 2});
//   counted.EndDocument(/*length=*/5);
//
// Not safe for concurrent use; owns copies of every text. A failure (std::bad_alloc,
// std::length_error) leaves the object valid: a partly added document is the caller's to
// drop (Truncate).
#ifndef VEVUVUVIRIV_NATIVE_INDEX_COUNTED_H_
#define VEVUVUVIRIV_NATIVE_INDEX_COUNTED_H_

#include <cstddef>      // size_t
#include <cstdint>      // fixed widths
#include <functional>   // std::hash of texts
#include <limits>       // the table's limit
#include <stdexcept>    // std::length_error
#include <string>       // texts
#include <string_view>  // lookups
#include <vector>       // everything

namespace vevu::index {

// Distinct term texts with their columns, ids in order of first sight: an open-addressing
// table over the ids, kept at most half full.
class TermTable {
 public:
  TermTable() : slots_(kInitialSlots, 0) {}

  // Returns the id of `text`, added with `column` when new.
  uint32_t Id(std::string_view text, uint32_t column) {
    const size_t hash = std::hash<std::string_view>()(text);
    size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
      if (Text(slots_[slot] - 1) == text) return slots_[slot] - 1;
    }
    if (columns_.size() >= std::numeric_limits<uint32_t>::max() / 2) {
      throw std::length_error("too many distinct terms");
    }
    const auto id = static_cast<uint32_t>(columns_.size());
    texts_.append(text);
    ends_.push_back(texts_.size());
    columns_.push_back(column);
    if (2 * columns_.size() > slots_.size()) {
      Grow();
    } else {
      slots_[slot] = id + 1;
    }
    return id;
  }

  size_t size() const { return columns_.size(); }
  std::string_view Text(uint32_t id) const {
    const size_t begin = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(texts_).substr(begin, ends_[id] - begin);
  }
  uint32_t Column(uint32_t id) const { return columns_[id]; }
  size_t Memory() const {
    return texts_.capacity() + ends_.capacity() * 8 + columns_.capacity() * 4 +
           slots_.capacity() * 4;
  }
  void Clear() { *this = TermTable(); }

 private:
  static constexpr size_t kInitialSlots = 1024;

  void Grow() {
    slots_.assign(slots_.size() * 2, 0);
    const size_t mask = slots_.size() - 1;
    for (uint32_t id = 0; id < columns_.size(); ++id) {
      size_t slot = std::hash<std::string_view>()(Text(id)) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = id + 1;
    }
  }

  std::string texts_;
  std::vector<size_t> ends_;
  std::vector<uint32_t> columns_;
  std::vector<uint32_t> slots_;  // id + 1, or 0 for free
};

// One distinct term of a document and its occurrences.
struct TermCount {
  uint32_t term;
  uint32_t tf;
};

struct CountedDocs {
  TermTable terms;
  std::vector<uint32_t> lengths;  // tokens of each document
  std::vector<size_t> ends;       // entries after each document
  std::vector<TermCount> entries;

  size_t documents() const { return lengths.size(); }
  // Closes the document whose entries were appended since the last one.
  void EndDocument(uint32_t length) {
    lengths.push_back(length);
    ends.push_back(entries.size());
  }
  // Drops the documents from `documents` on and entries past them (terms stay).
  void Truncate(size_t documents) {
    if (documents >= lengths.size()) {
      entries.resize(ends.empty() ? 0 : ends.back());
      return;
    }
    lengths.resize(documents);
    ends.resize(documents);
    entries.resize(documents == 0 ? 0 : ends.back());
  }
  uint64_t TotalLength() const {
    uint64_t total = 0;
    for (const uint32_t length : lengths) total += length;
    return total;
  }
  size_t Memory() const {
    return terms.Memory() + lengths.capacity() * 4 + ends.capacity() * 8 +
           entries.capacity() * sizeof(TermCount);
  }
  void Clear() { *this = CountedDocs(); }
};

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_COUNTED_H_
