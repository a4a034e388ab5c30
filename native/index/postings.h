// The postings of a segment's terms: the records of the term table, the skip entries and bound
// pairs beside them, the encoding of one term's postings into blocks (TermEncoder) and the
// cursor that decodes them block by block where it lands (TermCursor). README.md gives the bytes.
//
//   TermEncoder encoder;
//   encoder.Encode(docs, tfs, n, lengths, postings_out, skips_out, bounds_out);  // writer side
//   TermCursor cursor;
//   cursor.Reset(view, record);          // on the first posting
//   cursor.NextGeq(100);                 // skips whole blocks by their last documents
//   while (cursor.doc() != kEndDoc) { use(cursor.doc(), cursor.tf()); cursor.Next(); }
//   cursor.Prepare(view, record);        // nothing decoded until
//   cursor.Seek(5000);                   // it is placed, here on the first posting >= 5000
//
// A cursor trusts the term record (checked when the segment was opened) and checks each block
// it decodes against the postings' size and the segment's documents, throwing FormatError for
// one that does not fit, so that damage never makes it read out of bounds. Cursors and encoders
// are for one thread; the segment they read is shared.
#ifndef VEVUVUVIRIV_NATIVE_INDEX_POSTINGS_H_
#define VEVUVUVIRIV_NATIVE_INDEX_POSTINGS_H_

#include <algorithm>  // std::min, std::sort, std::partition_point
#include <cstddef>    // size_t
#include <cstdint>    // fixed widths
#include <limits>     // kEndDoc
#include <stdexcept>  // std::length_error
#include <string>     // messages
#include <vector>     // encoder scratch

#include "native/index/bit_pack.h"
#include "native/index/file_format.h"  // FormatError

namespace vevu::index {

inline constexpr uint32_t kEndDoc = std::numeric_limits<uint32_t>::max();

// One term of the term table (file `terms`), in (column, text bytes) order.
struct TermRecord {
  uint32_t column;       // BM25::token_index of the text
  uint32_t text_length;  // bytes of the text in `term_texts`
  uint32_t documents;    // postings
  uint32_t bounds;       // (tf, length) pairs in `bounds`
  uint64_t occurrences;  // sum of the tfs
  uint64_t text_offset;  // in `term_texts`
  uint64_t postings;     // byte offset of the first block in `postings`
  uint64_t first_block;  // index of the first skip entry in `skips`
  uint64_t first_bound;  // index of the first pair in `bounds`
};
static_assert(sizeof(TermRecord) == 56, "no padding in the term record");

// One block of up to kBlock postings (file `skips`).
struct SkipEntry {
  uint32_t last_doc;    // its last document
  uint32_t max_tf;      // its largest tf
  uint32_t min_length;  // the smallest length of its documents
  uint32_t offset;      // bytes from the term's first block to this one
};
static_assert(sizeof(SkipEntry) == 16, "no padding in the skip entry");

// A document not dominated in (higher tf, shorter length) among a term's postings.
struct BoundPair {
  uint32_t tf;
  uint32_t length;
};

// Returns the blocks of a term of `documents` postings: a term of one posting has one skip
// entry and no bytes.
inline uint64_t BlocksOf(uint64_t documents) { return (documents + kBlock - 1) / kBlock; }

// Appends `value` as a varint: seven bits a byte, the low ones first, the top bit set on every
// byte but the last.
inline void PutVarint(uint64_t value, std::vector<uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Reads a varint at `at` (moved past it); false when it runs past `end` or past 64 bits.
inline bool GetVarint(const uint8_t*& at, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (uint32_t shift = 0; shift < 64 && at != end; shift += 7) {
    const uint8_t byte = *at++;
    value |= uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return true;
  }
  return false;
}

// The term table on disk (file `terms`): per term six varints, its column minus the previous
// term's, its text's length, its documents, its bound pairs, its occurrences minus its
// documents and the bytes of its blocks. Every offset of a TermRecord is a running sum of
// those, restored by DecodeTerms; most terms take 7 to 10 bytes instead of a record's 56.
inline std::vector<uint8_t> EncodeTerms(const std::vector<TermRecord>& terms,
                                        uint64_t postings_end) {
  std::vector<uint8_t> out;
  out.reserve(terms.size() * 10);
  uint32_t column = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    const TermRecord& term = terms[i];
    const uint64_t next = i + 1 < terms.size() ? terms[i + 1].postings : postings_end;
    PutVarint(term.column - column, out);
    PutVarint(term.text_length, out);
    PutVarint(term.documents, out);
    PutVarint(term.bounds, out);
    PutVarint(term.occurrences - term.documents, out);
    PutVarint(next - term.postings, out);
    column = term.column;
  }
  return out;
}

// Decodes `count` terms of EncodeTerms' bytes into `terms` and the end of their blocks into
// `postings_end`; returns an empty string, or what is wrong: bytes that end early or are left
// over, a value past its field's width. The offsets are not checked against the files they
// point into (the caller's job).
inline std::string DecodeTerms(const uint8_t* data, size_t size, uint64_t count,
                               std::vector<TermRecord>& terms, uint64_t& postings_end) {
  if (count > size / 6) return "too short for " + std::to_string(count) + " terms";
  terms.assign(count, TermRecord{});
  const uint8_t* at = data;
  const uint8_t* const end = data + size;
  uint64_t column = 0, text = 0, postings = 0, block = 0, bound = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t v[6];
    for (uint64_t& value : v) {
      if (!GetVarint(at, end, value)) return "term " + std::to_string(i) + " runs past the end";
    }
    column += v[0];
    if (column > UINT32_MAX || v[1] > UINT32_MAX || v[2] > UINT32_MAX || v[3] > UINT32_MAX ||
        v[4] > UINT64_MAX - v[2]) {
      return "term " + std::to_string(i) + " holds an impossible value";
    }
    TermRecord& term = terms[i];
    term.column = static_cast<uint32_t>(column);
    term.text_length = static_cast<uint32_t>(v[1]);
    term.documents = static_cast<uint32_t>(v[2]);
    term.bounds = static_cast<uint32_t>(v[3]);
    term.occurrences = v[4] + v[2];
    term.text_offset = text;
    term.postings = postings;
    term.first_block = block;
    term.first_bound = bound;
    text += v[1];
    postings += v[5];
    block += BlocksOf(v[2]);
    bound += v[3];
    if (text < v[1] || postings < v[5]) return "term " + std::to_string(i) + " overflows";
  }
  if (at != end) return "bytes left after the last term";
  postings_end = postings;
  return "";
}

// What a cursor reads: the arrays of an opened segment.
struct PostingsView {
  const uint8_t* postings;
  uint64_t postings_bytes;
  const SkipEntry* skips;
  const BoundPair* bounds;
  uint32_t documents;       // of the segment
  const std::string* path;  // of the postings file, for messages
};

// Encodes terms' postings, reusing its scratch space.
class TermEncoder {
 public:
  // Appends the blocks of the postings (docs ascending, tfs >= 1; `lengths` by document) to
  // `postings` (4-byte words), their skip entries to `skips` and the term's bound pairs to
  // `bounds`. Throws std::length_error past 4 GiB of one term's blocks.
  void Encode(const uint32_t* docs, const uint32_t* tfs, size_t n, const uint32_t* lengths,
              std::vector<uint32_t>& postings, std::vector<SkipEntry>& skips,
              std::vector<BoundPair>& bounds) {
    const size_t start = postings.size();
    uint32_t previous = kEndDoc;  // so that the first gap is docs[0] - 0
    for (size_t first = 0; first < n; first += kBlock) {
      const size_t count = std::min(kBlock, n - first);
      SkipEntry skip{docs[first + count - 1], 0, kEndDoc, 0};
      const uint64_t offset = uint64_t{4} * (postings.size() - start);
      if (offset > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("a term's postings pass 4 GiB");
      }
      skip.offset = static_cast<uint32_t>(offset);
      uint32_t most_gap = 0;
      uint32_t most_tf = 0;
      for (size_t i = 0; i < count; ++i) {
        gaps_[i] = docs[first + i] - previous - 1;
        previous = docs[first + i];
        tfs_[i] = tfs[first + i] - 1;
        most_gap |= gaps_[i];
        most_tf |= tfs_[i];
        skip.max_tf = std::max(skip.max_tf, tfs[first + i]);
        skip.min_length = std::min(skip.min_length, lengths[docs[first + i]]);
      }
      skips.push_back(skip);
      if (n == 1) break;  // the skip entry holds it all
      const uint32_t gap_width = BitWidth(most_gap);
      const uint32_t tf_width = BitWidth(most_tf);
      postings.push_back(gap_width | tf_width << 8);
      Append(gaps_, count, gap_width, postings);
      Append(tfs_, count, tf_width, postings);
    }
    AppendBounds(docs, tfs, n, lengths, bounds);
  }

 private:
  static void Append(const uint32_t* values, size_t count, uint32_t width,
                     std::vector<uint32_t>& out) {
    const size_t at = out.size();
    if (count == kBlock) {
      out.resize(at + kLanes * width);
      PackLanes(values, width, out.data() + at);
    } else {
      out.resize(at + WordsFor(count, width));
      PackSequential(values, count, width, out.data() + at);
    }
  }

  // The pairs (tf, length) that no other posting beats in both: the shortest length of each
  // tf, kept when shorter than every length of a higher tf. Small tfs (nearly all) go through
  // an array, the rest through a sort.
  void AppendBounds(const uint32_t* docs, const uint32_t* tfs, size_t n, const uint32_t* lengths,
                    std::vector<BoundPair>& bounds) {
    static constexpr uint32_t kSmall = 64;
    uint32_t shortest[kSmall];
    std::fill(shortest, shortest + kSmall, kEndDoc);
    large_.clear();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t length = lengths[docs[i]];
      if (tfs[i] < kSmall) {
        shortest[tfs[i]] = std::min(shortest[tfs[i]], length);
      } else {
        large_.push_back(BoundPair{tfs[i], length});
      }
    }
    std::sort(large_.begin(), large_.end(), [](const BoundPair& a, const BoundPair& b) {
      return a.tf != b.tf ? a.tf > b.tf : a.length < b.length;
    });
    uint32_t best = kEndDoc;  // the shortest length of a higher tf so far
    for (const BoundPair& pair : large_) {
      if (pair.length < best) {
        bounds.push_back(pair);
        best = pair.length;
      }
    }
    for (uint32_t tf = kSmall - 1; tf > 0; --tf) {
      if (shortest[tf] < best) {
        bounds.push_back(BoundPair{tf, shortest[tf]});
        best = shortest[tf];
      }
    }
  }

  uint32_t gaps_[kBlock];
  uint32_t tfs_[kBlock];
  std::vector<BoundPair> large_;
};

// Decodes one term's postings block by block.
class TermCursor {
 public:
  // Places the cursor on the term's first posting.
  void Reset(const PostingsView& view, const TermRecord& term) {
    Prepare(view, term);
    Seek(0);
  }
  // Readies the cursor for `term` without decoding anything: until Seek places it, only Seek,
  // BlockAtOrAfter and term() may be called (a search moves many cursors far from their first
  // block before it reads one, and some not at all).
  void Prepare(const PostingsView& view, const TermRecord& term) {
    view_ = &view;
    term_ = &term;
    skips_ = view.skips + term.first_block;
    blocks_ = BlocksOf(term.documents);
    block_ = 0;
    shallow_ = 0;
    decodes_ = 0;
  }
  // Places a prepared cursor on the first posting at or after `target`.
  void Seek(uint32_t target) {
    if (EnterBlock(0, target)) Land(target);
    placed_ = true;
  }
  // Whether the cursor was placed (by Seek or Reset) since it was last unplaced.
  bool placed() const { return placed_; }
  void Unplace() { placed_ = false; }

  uint32_t doc() const { return doc_; }
  // The tf of the current posting; a block's tfs are unpacked at the first asked for, since a
  // search reads the tfs of few of the documents it passes.
  uint32_t tf() {
    if (tf_words_ != nullptr) DecodeTfs();
    return tfs_[position_];
  }
  const TermRecord& term() const { return *term_; }
  // The documents of the decoded block from the current one to the block's end (an empty range
  // at the end): what the cursor will pass before it decodes again.
  const uint32_t* rest_begin() const { return docs_ + (doc_ == kEndDoc ? count_ : position_); }
  const uint32_t* rest_end() const { return docs_ + count_; }
  // The tfs of those documents (the block's tfs unpacked if they were not).
  const uint32_t* rest_tfs() {
    if (tf_words_ != nullptr) DecodeTfs();
    return tfs_ + (doc_ == kEndDoc ? count_ : position_);
  }
  // Counts the blocks decoded so far: a change tells that the cursor entered another block.
  uint32_t decodes() const { return decodes_; }

  void Next() {
    if (++position_ < count_) {
      doc_ = docs_[position_];
    } else if (block_ + 1 < blocks_) {
      Decode(block_ + 1);
    } else {
      doc_ = kEndDoc;
    }
  }

  // Moves within the decoded block to the first posting from the current one whose tf is at
  // least `least` or whose document is at least `limit`, or to the block's last posting when
  // none is: a search passes the documents whose tf alone rules them out without a step of
  // its own for each. Not at the end.
  void NextTfAtLeast(uint32_t least, uint32_t limit = kEndDoc) {
    if (tf_words_ != nullptr) DecodeTfs();
    uint32_t position = position_;
    while (position + 1 < count_ && tfs_[position] < least && docs_[position] < limit) {
      ++position;
    }
    position_ = position;
    doc_ = docs_[position];
  }

  // Moves to the first posting at or after `target` (no move when already there).
  void NextGeq(uint32_t target) {
    if (doc_ >= target) return;
    if (skips_[block_].last_doc < target && !EnterBlock(block_ + 1, target)) return;
    Land(target);
  }

  // Returns the skip entry of the block that holds the first posting at or after `target`
  // without decoding it, or nullptr when the term has none. Never moves the cursor; `target`
  // must not decrease between calls.
  const SkipEntry* BlockAtOrAfter(uint32_t target) {
    if (shallow_ < block_) shallow_ = block_;
    if (shallow_ < blocks_ && skips_[shallow_].last_doc < target) {
      shallow_ = BlockFrom(shallow_ + 1, target);
    }
    return shallow_ < blocks_ ? &skips_[shallow_] : nullptr;
  }

 private:
  // The first block from `from` whose last document is at or after `target` (blocks_ for
  // none): galloping, since the answer is most often the next block or one soon after, and
  // bisection then, since a cursor moved to a far candidate may pass thousands of blocks.
  size_t BlockFrom(size_t from, uint32_t target) const {
    size_t low = from;  // every block before it ends before target
    size_t high = from;
    for (size_t step = 1; high < blocks_ && skips_[high].last_doc < target; step *= 2) {
      low = high + 1;
      high += step;
    }
    const SkipEntry* found =
        std::partition_point(skips_ + low, skips_ + std::min(high, blocks_),
                             [target](const SkipEntry& skip) { return skip.last_doc < target; });
    return static_cast<size_t>(found - skips_);
  }

  // Decodes the first block from `from` that holds a posting at or after `target`; false
  // (the cursor at the end) when no block does.
  bool EnterBlock(size_t from, uint32_t target) {
    const size_t block = BlockFrom(from, target);
    if (block == blocks_) {
      doc_ = kEndDoc;
      block_ = blocks_ - 1;
      return false;
    }
    Decode(block);
    return true;
  }

  // Moves within the decoded block, whose last document is at or after `target`, to the first
  // posting at or after it: step by step, as most moves are short.
  void Land(uint32_t target) {
    while (docs_[position_] < target) ++position_;
    doc_ = docs_[position_];
  }

 private:
  void Decode(size_t block) {
    block_ = block;
    ++decodes_;
    position_ = 0;
    tf_words_ = nullptr;
    const SkipEntry& skip = skips_[block];
    if (term_->documents == 1) {
      count_ = 1;
      docs_[0] = skip.last_doc;
      tfs_[0] = skip.max_tf;
      CheckDocs();
      doc_ = docs_[0];
      return;
    }
    count_ = static_cast<uint32_t>(
        std::min<uint64_t>(kBlock, term_->documents - uint64_t{block} * kBlock));
    const uint64_t at = term_->postings + skip.offset;
    if (at % 4 != 0 || at + 4 > view_->postings_bytes) Fail("a block lies outside the postings");
    const auto* words = reinterpret_cast<const uint32_t*>(view_->postings + at);
    const uint32_t gap_width = words[0] & 0xFF;
    const uint32_t tf_width = words[0] >> 8 & 0xFF;
    if (gap_width > 32 || tf_width > 32) Fail("a block has an impossible bit width");
    const bool full = count_ == kBlock;
    const size_t gap_words = full ? kLanes * gap_width : WordsFor(count_, gap_width);
    const size_t tf_words = full ? kLanes * tf_width : WordsFor(count_, tf_width);
    if (at + 4 * (1 + gap_words + tf_words) > view_->postings_bytes) {
      Fail("a block runs past the postings");
    }
    if (full) {
      UnpackLanes(words + 1, gap_width, docs_);
    } else {
      UnpackSequential(words + 1, count_, gap_width, docs_);
    }
    tf_words_ = words + 1 + gap_words;
    tf_width_ = tf_width;
    // The documents must end at the skip entry's last one, below the segment's end, without a
    // running sum of the 32-bit decoding wrapping: impossible when the gaps' width leaves
    // room (nearly always), else ruled out by their sum in 64 bits.
    const uint32_t before = block == 0 ? kEndDoc : skips_[block - 1].last_doc;
    const uint64_t first = block == 0 ? 0 : uint64_t{before} + 1;
    bool fits = first + (uint64_t{count_} << gap_width) <= uint64_t{kEndDoc};
    if (!fits) {
      uint64_t gaps = 0;
      for (uint32_t i = 0; i < count_; ++i) gaps += docs_[i];
      fits = first + gaps + count_ - 1 == skip.last_doc;
    }
    GapsToValues(docs_, count_, before);
    if (!fits || docs_[count_ - 1] != skip.last_doc || skip.last_doc >= view_->documents) {
      Fail("a block's documents do not match its skip entry");
    }
    doc_ = docs_[0];
  }

  // Unpacks the tfs of the current block (checked with its documents).
  void DecodeTfs() {
    if (count_ == kBlock) {
      UnpackLanes(tf_words_, tf_width_, tfs_);
    } else {
      UnpackSequential(tf_words_, count_, tf_width_, tfs_);
    }
    for (uint32_t i = 0; i < count_; ++i) ++tfs_[i];
    tf_words_ = nullptr;
  }

  void CheckDocs() const {
    if (docs_[0] >= view_->documents) Fail("a posting names a document past the segment's end");
  }

  [[noreturn]] void Fail(const std::string& why) const {
    throw FormatError(*view_->path + ": " + why);
  }

  bool placed_ = false;
  const PostingsView* view_ = nullptr;
  const TermRecord* term_ = nullptr;
  const SkipEntry* skips_ = nullptr;
  size_t blocks_ = 0;
  size_t block_ = 0;
  size_t shallow_ = 0;
  uint32_t count_ = 0;
  uint32_t position_ = 0;
  uint32_t decodes_ = 0;
  uint32_t doc_ = kEndDoc;
  const uint32_t* tf_words_ = nullptr;  // the current block's packed tfs, until unpacked
  uint32_t tf_width_ = 0;
  uint32_t docs_[kBlock];
  uint32_t tfs_[kBlock];
};

}  // namespace vevu::index

#endif  // VEVUVUVIRIV_NATIVE_INDEX_POSTINGS_H_
