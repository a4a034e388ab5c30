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
  text_offsets_ = Map(files::kTextOffsets);
  text_bytes_ = Map(files::kTextBytes);
  terms_ = terms_file_.As<TermRecord>();
  length_width_ = lengths_.parameter();
  postings_view_ = PostingsView{postings_.payload(),
                                postings_.payload_bytes(),
                                skips_.As<SkipEntry>(),
                                bounds_.As<BoundPair>(),
                                documents(),
                                &postings_.path()};
  CheckSizes();
  CheckOffsets(key_offsets_, key_bytes_, ~kNoKey);
  CheckOffsets(text_offsets_, text_bytes_, ~uint64_t{0});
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
  expect(terms_file_, summary_.terms, summary_.terms * sizeof(TermRecord));
  expect(skips_, summary_.blocks, summary_.blocks * sizeof(SkipEntry));
  expect(bounds_, summary_.bounds, summary_.bounds * sizeof(BoundPair));
  if (length_width_ != 1 && length_width_ != 2 && length_width_ != 4) {
    lengths_.Fail("impossible width " + std::to_string(length_width_));
  }
  expect(lengths_, documents, documents * length_width_);
  expect(key_offsets_, documents + 1, (documents + 1) * 8);
  expect(text_offsets_, documents + 1, (documents + 1) * 8);
  expect(term_texts_, term_texts_.payload_bytes(), term_texts_.payload_bytes());
  expect(postings_, postings_.payload_bytes(), postings_.payload_bytes());
  expect(key_bytes_, key_bytes_.payload_bytes(), key_bytes_.payload_bytes());
  expect(text_bytes_, text_bytes_.payload_bytes(), text_bytes_.payload_bytes());
}

// The ends of the offsets: 0 first and the bytes' size last (what Key and Text trust between
// them is Verify's: an offset out of order gives a wrong slice, never one outside the file,
// as each slice is checked against the last offset there).
void Segment::CheckOffsets(const MappedFile& offsets, const MappedFile& bytes,
                           uint64_t mask) const {
  const uint64_t* values = offsets.As<uint64_t>();
  if (values[0] != 0 || (values[summary_.documents] & mask) != bytes.payload_bytes()) {
    offsets.Fail("its offsets do not span the " + std::to_string(bytes.payload_bytes()) +
                 " bytes beside them");
  }
}

// Each record against the files it points into, and the tables' ends: what a cursor and a
// bound trust.
void Segment::CheckTerms() const {
  uint64_t block = 0;
  uint64_t bound = 0;
  for (uint64_t i = 0; i < summary_.terms; ++i) {
    const TermRecord& term = terms_[i];
    const auto fail = [&](const std::string& why) {
      terms_file_.Fail("term " + std::to_string(i) + ": " + why);
    };
    if (term.text_offset > term_texts_.payload_bytes() ||
        term.text_length > term_texts_.payload_bytes() - term.text_offset) {
      fail("its text lies outside term_texts");
    }
    if (term.documents == 0 || term.documents > summary_.documents) fail("impossible postings");
    if (term.first_block != block || term.first_bound != bound) fail("out of step with skips");
    block += BlocksOf(term.documents);
    bound += term.bounds;
    if (block > summary_.blocks || bound > summary_.bounds) fail("past the end of skips");
    if (term.postings > postings_.payload_bytes()) fail("its postings lie outside postings");
    if (i > 0 && terms_[i - 1].column > term.column) fail("out of column order");
  }
  if (block != summary_.blocks || bound != summary_.bounds) {
    terms_file_.Fail("the terms do not use every skip entry and bound");
  }
}

void Segment::Verify() const {
  for (const MappedFile* file :
       {&summary_file_, &terms_file_, &term_texts_, &skips_, &postings_, &bounds_, &lengths_,
        &key_offsets_, &key_bytes_, &text_offsets_, &text_bytes_}) {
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
  const auto ascending = [&](const MappedFile& offsets, uint64_t mask) {
    const uint64_t* values = offsets.As<uint64_t>();
    for (uint64_t doc = 0; doc < summary_.documents; ++doc) {
      if ((values[doc] & mask) > (values[doc + 1] & mask)) offsets.Fail("offsets decrease");
    }
  };
  ascending(key_offsets_, ~kNoKey);
  ascending(text_offsets_, ~uint64_t{0});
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
