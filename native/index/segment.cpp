#include "native/index/segment.h"

#include <cstring>  // std::memcpy
#include <string>   // messages

namespace vevu::index {

Segment::Segment(const std::string& folder) : folder_(folder) {
  summary_file_ = MappedFile(folder_ + "/" + files::kSummary, files::kSummary, nullptr);
  if (summary_file_.payload_bytes() != sizeof(SegmentSummary) || summary_file_.items() != 1) {
    summary_file_.Fail("holds no segment summary");
  }
  std::memcpy(&summary_, summary_file_.payload(), sizeof summary_);
  if (summary_.documents > uint64_t{kEndDoc} - 1) summary_file_.Fail("too many documents");
  terms_file_ = Map(files::kTerms);
  term_texts_ = Map(files::kTermTexts);
  skips_ = Map(files::kSkips);
  postings_ = Map(files::kPostings);
  bounds_ = Map(files::kBounds);
  lengths_ = Map(files::kLengths);
  key_offsets_ = Map(files::kKeyOffsets);
  key_bytes_ = Map(files::kKeyBytes);
  text_dict_ = Map(files::kTextDict);
  text_blocks_ = Map(files::kTextBlocks);
  text_index_ = Map(files::kTextIndex);
  text_offsets_ = Map(files::kTextOffsets);
  length_width_ = lengths_.parameter();
  key_width_ = key_offsets_.parameter();
  postings_view_ = PostingsView{postings_.payload(),
                                postings_.payload_bytes(),
                                skips_.As<SkipEntry>(),
                                bounds_.As<BoundPair>(),
                                documents(),
                                &postings_.path()};
  CheckSizes();
  CheckKeyOffsets();
  texts_ = TextStoreReader(text_dict_, text_blocks_, text_index_, text_offsets_, summary_.documents,
                           identity());
  CheckTerms();
  // The check read the whole term table: give those pages back, or every open segment would keep
  // its table resident (a writer or a merge opening many segments, memory growing with them).
  // A search reads again from the page cache the few pages it needs.
  terms_file_.DropPages();
}

void Segment::CheckSizes() const {
  const auto expect = [](const MappedFile& file, uint64_t items, uint64_t bytes) {
    if (file.items() != items || file.payload_bytes() != bytes) {
      file.Fail("holds " + std::to_string(file.items()) + " items in " +
                std::to_string(file.payload_bytes()) + " bytes, the segment expects " +
                std::to_string(items) + " in " + std::to_string(bytes));
    }
  };
  const uint64_t documents = summary_.documents;
  expect(terms_file_, summary_.terms, terms_file_.payload_bytes());
  expect(skips_, summary_.blocks, summary_.blocks * sizeof(SkipEntry));
  expect(bounds_, summary_.bounds, summary_.bounds * sizeof(BoundPair));
  if (length_width_ != 1 && length_width_ != 2 && length_width_ != 4) {
    lengths_.Fail("impossible width " + std::to_string(length_width_));
  }
  expect(lengths_, documents, documents * length_width_);
  if (key_width_ != 0 && key_width_ != 4 && key_width_ != 8) {
    key_offsets_.Fail("impossible width " + std::to_string(key_width_));
  }
  expect(key_offsets_, documents + 1, (documents + 1) * key_width_);
  expect(term_texts_, term_texts_.payload_bytes(), term_texts_.payload_bytes());
  expect(postings_, postings_.payload_bytes(), postings_.payload_bytes());
  expect(key_bytes_, key_bytes_.payload_bytes(), key_bytes_.payload_bytes());
}

// The ends of the key offsets: 0 first and the bytes' size last (what Key trusts between them
// is Verify's: an offset out of order gives a wrong slice, never one outside the file, as each
// slice is checked against the last offset there).
void Segment::CheckKeyOffsets() const {
  if (KeyOffset(0) != 0 ||
      (KeyOffset(summary_.documents) & ~kNoKey) != key_bytes_.payload_bytes()) {
    key_offsets_.Fail("its offsets do not span the " + std::to_string(key_bytes_.payload_bytes()) +
                      " bytes beside them");
  }
}

// Decodes the term table, then checks each record against the files it points into and the
// tables' ends: what a cursor and a bound trust.
void Segment::CheckTerms() {
  uint64_t postings_end = 0;
  const std::string wrong = DecodeTerms(terms_file_.payload(), terms_file_.payload_bytes(),
                                        summary_.terms, terms_, postings_end);
  if (!wrong.empty()) terms_file_.Fail(wrong);
  uint64_t blocks = 0, bounds = 0, text = 0;
  for (uint64_t i = 0; i < summary_.terms; ++i) {
    const TermRecord& term = terms_[i];
    if (term.documents == 0 || term.documents > summary_.documents) {
      terms_file_.Fail("term " + std::to_string(i) + ": impossible postings");
    }
    blocks += BlocksOf(term.documents);
    bounds += term.bounds;
    text += term.text_length;
  }
  if (blocks != summary_.blocks || bounds != summary_.bounds) {
    terms_file_.Fail("the terms do not use every skip entry and bound");
  }
  if (text != term_texts_.payload_bytes() || postings_end != postings_.payload_bytes()) {
    terms_file_.Fail("the terms do not span term_texts and postings");
  }
  if (summary_.terms > UINT32_MAX) terms_file_.Fail("too many terms");
  column_table_ = ColumnTable(terms_.size(), [&](size_t i) { return terms_[i].column; });
}

void Segment::Verify() const {
  for (const MappedFile* file :
       {&summary_file_, &terms_file_, &term_texts_, &skips_, &postings_, &bounds_, &lengths_,
        &key_offsets_, &key_bytes_, &text_dict_, &text_blocks_, &text_index_, &text_offsets_}) {
    file->VerifyPayload();
  }
  uint64_t counted = 0;
  uint64_t total = 0;
  for (uint32_t doc = 0; doc < documents(); ++doc) {
    counted += Length(doc) > 0 ? 1 : 0;
    total += Length(doc);
  }
  if (counted != summary_.counted_documents || total != summary_.total_length) {
    summary_file_.Fail("its totals are not those of the lengths");
  }
  for (uint64_t doc = 0; doc < summary_.documents; ++doc) {
    if ((KeyOffset(doc) & ~kNoKey) > (KeyOffset(doc + 1) & ~kNoKey)) {
      key_offsets_.Fail("offsets decrease");
    }
  }
  texts_.Verify();
  std::vector<uint32_t> scratch;
  for (uint64_t i = 0; i < summary_.terms; ++i) {
    if (i > 0) {
      const TermRecord& previous = terms_[i - 1];
      if (previous.column == terms_[i].column && TermText(previous) >= TermText(terms_[i])) {
        terms_file_.Fail("term " + std::to_string(i) + ": out of text order");
      }
    }
    VerifyTerm(terms_[i], scratch);
  }
}

// Decodes every block of a term (the cursor checks each against its skip entry) and checks the
// skip entries' bounds, the term's occurrences and its bound pairs.
void Segment::VerifyTerm(const TermRecord& term, std::vector<uint32_t>& scratch) const {
  TermCursor cursor;
  cursor.Reset(postings_view_, term);
  const SkipEntry* skips = postings_view_.skips + term.first_block;
  uint64_t occurrences = 0;
  uint64_t count = 0;
  scratch.clear();  // the (tf, length) of every posting, to check the bound pairs
  for (; cursor.doc() != kEndDoc; cursor.Next(), ++count) {
    const SkipEntry& skip = skips[count / kBlock];
    const uint32_t length = Length(cursor.doc());
    if (cursor.tf() == 0 || cursor.tf() > skip.max_tf || length < skip.min_length || length == 0) {
      terms_file_.Fail("a block's bounds do not hold its postings");
    }
    occurrences += cursor.tf();
    scratch.push_back(cursor.tf());
    scratch.push_back(length);
  }
  if (count != term.documents || occurrences != term.occurrences) {
    terms_file_.Fail("a term's counts are not those of its postings");
  }
  // Every posting must be dominated by a bound pair (tf not higher, length not shorter).
  const BoundPair* pairs = postings_view_.bounds + term.first_bound;
  for (size_t p = 0; p < scratch.size(); p += 2) {
    bool covered = false;
    for (uint32_t b = 0; b < term.bounds && !covered; ++b) {
      covered = pairs[b].tf >= scratch[p] && pairs[b].length <= scratch[p + 1];
    }
    if (!covered) bounds_.Fail("a term's bound pairs miss one of its postings");
  }
}

}  // namespace vevu::index
