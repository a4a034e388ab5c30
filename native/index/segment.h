// A written segment, memory-mapped: its summary, term table, postings, document lengths, keys
// and texts. Opening checks every file's header (kind, version, header CRC, build identity,
// size) and the term table's records against the other files, O(terms), so that a search
// over an opened segment never reads out of bounds; Verify() reads everything (payload CRCs,
// the order of terms, every block).
//
//   const std::shared_ptr<const Segment> segment = Segment::Open("segments/seg-0001");
//   segment->documents(); segment->Length(doc); segment->Key(doc); segment->Text(doc);
//   const auto [first, last] = segment->ColumnTerms(column);   // terms of one column
//   segment->Verify();                                         // FormatError at a fault
//
// Failures: FormatError naming the file for anything wrong with the files, std::system_error
// for I/O errors. Read-only once opened: safe for concurrent use; the mappings live as long as
// the object, whatever happens to the folder.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_H_
#define VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_H_

#include <algorithm>    // std::lower_bound
#include <cstddef>      // size_t
#include <cstdint>      // fixed widths
#include <memory>       // std::shared_ptr
#include <optional>     // a document without a key
#include <string>       // paths
#include <string_view>  // texts, keys
#include <utility>      // std::pair
#include <vector>       // the bound pairs a check walks

#include "native/index/column_table.h"
#include "native/index/file_format.h"
#include "native/index/postings.h"
#include "native/index/text_store.h"

namespace vevu::index {

// The `segment` file's payload.
struct SegmentSummary {
  uint64_t documents;          // all of them, with or without tokens
  uint64_t counted_documents;  // those with at least one token
  uint64_t total_length;       // their tokens
  uint64_t terms;
  uint64_t blocks;  // skip entries
  uint64_t bounds;  // bound pairs
};

// Bit 63 of a key offset (bit 31 in a file of 4-byte offsets): the document has no key.
// A segment none of whose documents has a key writes no offsets (width 0).
inline constexpr uint64_t kNoKey = uint64_t{1} << 63;

// Every file of a segment folder, in the order the builder finishes them.
namespace files {
inline constexpr const char* kSummary = "segment";
inline constexpr const char* kTerms = "terms";
inline constexpr const char* kTermTexts = "term_texts";
inline constexpr const char* kSkips = "skips";
inline constexpr const char* kPostings = "postings";
inline constexpr const char* kBounds = "bounds";
inline constexpr const char* kLengths = "lengths";
inline constexpr const char* kKeyOffsets = "key_offsets";
inline constexpr const char* kKeyBytes = "key_bytes";
inline constexpr const char* kTextDict = TextStoreWriter::kDict;
inline constexpr const char* kTextBlocks = TextStoreWriter::kBlocks;
inline constexpr const char* kTextIndex = TextStoreWriter::kIndex;
inline constexpr const char* kTextOffsets = TextStoreWriter::kOffsets;
}  // namespace files

class Segment {
 public:
  static std::shared_ptr<const Segment> Open(const std::string& folder) {
    return std::shared_ptr<const Segment>(new Segment(folder));
  }

  const std::string& folder() const { return folder_; }
  const Identity& identity() const { return summary_file_.identity(); }
  const SegmentSummary& summary() const { return summary_; }
  uint32_t documents() const { return static_cast<uint32_t>(summary_.documents); }
  size_t term_count() const { return summary_.terms; }
  const TermRecord& term(size_t i) const { return terms_[i]; }
  std::string_view TermText(const TermRecord& term) const {
    return std::string_view(reinterpret_cast<const char*>(term_texts_.payload()) + term.text_offset,
                            term.text_length);
  }
  const PostingsView& postings() const { return postings_view_; }

  // The terms of `column` as [first, last) indices of the term table (first == last when it
  // has none). Reads one bucket of the column table and the one or two records it points to.
  std::pair<size_t, size_t> ColumnTerms(uint32_t column) const {
    const size_t bucket = column_table_.Bucket(column);
    if (bucket == ColumnTable::kNone) return {0, 0};
    const auto begin = terms_.begin() + column_table_.First(bucket);
    const auto end = terms_.begin() + column_table_.First(bucket + 1);
    const auto by_column = [](const TermRecord& term, uint32_t c) { return term.column < c; };
    const auto first = std::lower_bound(begin, end, column, by_column);
    auto last = first;
    while (last != end && last->column == column) ++last;  // a column lies in one bucket
    return {static_cast<size_t>(first - terms_.begin()),
            static_cast<size_t>(last - terms_.begin())};
  }

  uint32_t Length(uint32_t doc) const {
    switch (length_width_) {
      case 1:
        return lengths_.payload()[doc];
      case 2:
        return lengths_.As<uint16_t>()[doc];
      default:
        return lengths_.As<uint32_t>()[doc];
    }
  }
  // Asks the processor to fetch the length of `doc` ahead of Length: a search that knows its
  // next candidates overlaps their cache misses instead of taking them one by one.
  void PrefetchLength(uint32_t doc) const {
    __builtin_prefetch(lengths_.payload() + size_t{doc} * length_width_);
  }
  // The key of `doc`, or nothing for a document added without one.
  std::optional<std::string_view> Key(uint32_t doc) const {
    const uint64_t end = KeyOffset(doc + 1);
    if ((end & kNoKey) != 0) return std::nullopt;
    return Slice(key_bytes_, KeyOffset(doc) & ~kNoKey, end);  // bit 63 clear here
  }
  // The text of `doc`: decompressed from its block (this thread keeps the last block read).
  std::string Text(uint32_t doc) const { return texts_.Text(doc); }
  // Starts loading what Text(doc) reads into the cache: see TextStoreReader::Prefetch.
  void PrefetchText(uint32_t doc) const { texts_.Prefetch(doc); }

  // Gives the pages of every file read so far back to the system (MappedFile::DropPages): a
  // reader that goes through the whole segment once, a merge, calls it as it goes.
  void DropPages() const {
    for (const MappedFile* file :
         {&terms_file_, &term_texts_, &skips_, &postings_, &bounds_, &lengths_, &key_offsets_,
          &key_bytes_, &text_dict_, &text_blocks_, &text_index_, &text_offsets_}) {
      file->DropPages();
    }
  }

  // Reads every file whole: the checksums, the order of the term table, every block's
  // documents, tfs and skip entry, the bound pairs, the key and text offsets, the summary's
  // totals. Throws FormatError at the first fault.
  void Verify() const;

 private:
  explicit Segment(const std::string& folder);

  // The bytes [begin, end) of `file`; FormatError for offsets out of order or past its end.
  static std::string_view Slice(const MappedFile& file, uint64_t begin, uint64_t end) {
    if (begin > end || end > file.payload_bytes()) file.Fail("offsets out of order");
    return std::string_view(reinterpret_cast<const char*>(file.payload()) + begin, end - begin);
  }
  // Entry `i` of `key_offsets` (4 bytes, the top bit for no key, or 8; none when no document
  // has a key), as 8 bytes.
  uint64_t KeyOffset(uint64_t i) const {
    if (key_width_ == 0) return i == 0 ? 0 : kNoKey;
    if (key_width_ == 8) return key_offsets_.As<uint64_t>()[i];
    const uint32_t value = key_offsets_.As<uint32_t>()[i];
    return (value & 0x7FFFFFFFu) | ((value >> 31) != 0 ? kNoKey : 0);
  }
  MappedFile Map(const char* name) const {
    return MappedFile(folder_ + "/" + name, name, &summary_file_.identity());
  }
  void CheckSizes() const;
  void CheckTerms();
  void CheckKeyOffsets() const;
  void VerifyTerm(const TermRecord& term, std::vector<uint32_t>& scratch) const;

  std::string folder_;
  MappedFile summary_file_;
  SegmentSummary summary_{};
  MappedFile terms_file_, term_texts_, skips_, postings_, bounds_, lengths_, key_offsets_,
      key_bytes_, text_dict_, text_blocks_, text_index_, text_offsets_;
  TextStoreReader texts_;
  std::vector<TermRecord> terms_;  // decoded from `terms` when opened
  ColumnTable column_table_;       // over terms_' columns
  uint32_t length_width_ = 4;
  uint32_t key_width_ = 8;
  PostingsView postings_view_{};
};

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_SEGMENT_H_
