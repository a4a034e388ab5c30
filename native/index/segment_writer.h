// Documents buffered in memory (their counts, keys and texts) and written as one segment:
// the counts are inverted into postings, the terms put in (column, text) order and everything
// handed to the SegmentBuilder.
//
//   SegmentWriter writer;
//   writer.Add(counted, [&](size_t i) { return keys[i]; }, [&](size_t i) { return texts[i]; });
//   if (writer.Memory() > budget) { const BuiltSegment built = writer.Write(folder); }
//
// Not safe for concurrent use. A failed Add leaves the buffer as it was; a failed Write leaves
// the buffer as it was and the folder partly written (the caller removes it).
#ifndef VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_WRITER_H_
#define VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_WRITER_H_

#include <algorithm>    // std::sort
#include <cstddef>      // size_t
#include <cstdint>      // fixed widths
#include <optional>     // keys
#include <string>       // keys and texts
#include <string_view>  // the same
#include <vector>       // the buffer

#include "native/index/counted.h"
#include "native/index/segment.h"  // kNoKey
#include "native/index/segment_builder.h"

namespace vevu::index {

class SegmentWriter {
 public:
  // Appends the documents of `counted` with key(i) (std::optional<std::string_view>) and
  // text(i) (std::string_view) of each, i in [0, counted.documents()).
  template <class KeyAt, class TextAt>
  void Add(const CountedDocs& counted, KeyAt&& key, TextAt&& text) {
    const Mark mark = Here();
    try {
      std::vector<uint32_t> ids(counted.terms.size());
      for (uint32_t id = 0; id < ids.size(); ++id) {
        ids[id] = docs_.terms.Id(counted.terms.Text(id), counted.terms.Column(id));
      }
      size_t begin = 0;
      for (size_t d = 0; d < counted.documents(); ++d) {
        for (size_t e = begin; e < counted.ends[d]; ++e) {
          docs_.entries.push_back(TermCount{ids[counted.entries[e].term], counted.entries[e].tf});
        }
        begin = counted.ends[d];
        docs_.EndDocument(counted.lengths[d]);
        const std::optional<std::string_view> k = key(d);
        if (k.has_value()) keys_.append(*k);
        key_ends_.push_back(keys_.size() | (k.has_value() ? 0 : kNoKey));
        texts_.append(text(d));
        text_ends_.push_back(texts_.size());
      }
    } catch (...) {
      Back(mark);
      throw;
    }
  }

  size_t documents() const { return docs_.documents(); }
  size_t Memory() const {
    return docs_.Memory() + keys_.capacity() + texts_.capacity() +
           (key_ends_.capacity() + text_ends_.capacity()) * 8;
  }
  void Clear() {
    docs_.Clear();
    keys_ = std::string();
    texts_ = std::string();
    key_ends_ = std::vector<uint64_t>();
    text_ends_ = std::vector<uint64_t>();
  }

  // Writes the buffer as a segment in `folder` (which must not exist) and empties it; with
  // `sync` false, nothing synced (SegmentBuilder::Finish).
  BuiltSegment Write(const std::string& folder, bool sync = true) {
    // Postings by term: count, place, fill in document order (so ascending within a term).
    const size_t terms = docs_.terms.size();
    std::vector<uint64_t> next(terms + 1, 0);
    for (const TermCount& entry : docs_.entries) ++next[entry.term + 1];
    std::vector<uint32_t> order;  // the terms that occur, in (column, text) order
    for (uint32_t id = 0; id < terms; ++id) {
      if (next[id + 1] != 0) order.push_back(id);
    }
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
      const uint32_t ca = docs_.terms.Column(a);
      const uint32_t cb = docs_.terms.Column(b);
      return ca != cb ? ca < cb : docs_.terms.Text(a) < docs_.terms.Text(b);
    });
    std::vector<uint64_t> start(terms, 0);
    uint64_t placed = 0;
    for (const uint32_t id : order) {
      start[id] = placed;
      placed += next[id + 1];
    }
    for (uint32_t id = 0; id < terms; ++id) next[id] = start[id];
    std::vector<uint32_t> docs(docs_.entries.size());
    std::vector<uint32_t> tfs(docs_.entries.size());
    size_t begin = 0;
    for (size_t d = 0; d < docs_.documents(); ++d) {
      for (size_t e = begin; e < docs_.ends[d]; ++e) {
        const uint64_t at = next[docs_.entries[e].term]++;
        docs[at] = static_cast<uint32_t>(d);
        tfs[at] = docs_.entries[e].tf;
      }
      begin = docs_.ends[d];
    }
    SegmentBuilder builder(folder);
    for (size_t d = 0; d < docs_.documents(); ++d) {
      const uint64_t key_begin = d == 0 ? 0 : key_ends_[d - 1] & ~kNoKey;
      std::optional<std::string_view> key;
      if ((key_ends_[d] & kNoKey) == 0) {
        key = std::string_view(keys_).substr(key_begin, key_ends_[d] - key_begin);
      }
      const uint64_t text_begin = d == 0 ? 0 : text_ends_[d - 1];
      builder.AddDocument(docs_.lengths[d], key,
                          std::string_view(texts_).substr(text_begin, text_ends_[d] - text_begin));
    }
    for (const uint32_t id : order) {
      builder.AddTerm(docs_.terms.Column(id), docs_.terms.Text(id), docs.data() + start[id],
                      tfs.data() + start[id], next[id] - start[id]);
    }
    BuiltSegment built = builder.Finish(sync);
    Clear();
    return built;
  }

 private:
  struct Mark {
    size_t documents, keys, texts;
  };
  Mark Here() const { return Mark{docs_.documents(), keys_.size(), texts_.size()}; }
  // Drops what an Add appended after `mark` (terms it added stay: unused, never written).
  void Back(const Mark& mark) {
    docs_.Truncate(mark.documents);
    keys_.resize(mark.keys);
    texts_.resize(mark.texts);
    key_ends_.resize(mark.documents);
    text_ends_.resize(mark.documents);
  }

  CountedDocs docs_;
  std::string keys_;
  std::vector<uint64_t> key_ends_;  // bit 63: no key
  std::string texts_;
  std::vector<uint64_t> text_ends_;
};

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_WRITER_H_
