// The texts pass (csrc/texts/TextsToBM25.hpp): its character classes, its failures, and equality
// with the token-list calls on a long input in many chunks (the properties of
// fuzz/texts_checks.h, which the fuzz corpus replay also runs).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bm25/bm25.h"
#include "bm25/sparse_rows.h"
#include "csrc/parallel/WorkerPool.hpp"
#include "csrc/texts/FillerTable.hpp"
#include "csrc/texts/TextsToBM25.hpp"
#include "fuzz/cut_checks.h"    // SmallJieba
#include "fuzz/texts_checks.h"  // CheckTexts

namespace quarn::typing::text::texts {
namespace {

TEST(FillerTable, ClassesAsPythonGivesThem) {
  const struct {
    char32_t c;
    uint8_t classes;
  } kCases[] = {
      {U' ', kFillerSpace},
      {U'\t', kFillerSpace},
      {U'\x1c', kFillerSpace},
      {U'\x85', kFillerSpace},
      {U'\u3000', kFillerSpace},
      {U'\u2028', kFillerSpace},
      {U'!', kFillerPunctuation},
      {U'_', kFillerPunctuation},
      {U'\uFF0C', kFillerPunctuation},
      {U'\u3002', kFillerPunctuation},
      {U'\U0001E95F', kFillerPunctuation},
      {U'a', 0},
      {U'0', 0},
      {U'+', 0},
      {U'$', 0},
      {U'\u4E2D', 0},
      {U'\U0001F600', 0},
      {U'\u200B', 0},  // zero width space: neither (category Cf)
      {U'\U0010FFFF', 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FillerClasses(c.c), c.classes) << std::hex << static_cast<uint32_t>(c.c);
  }
}

std::vector<Text> Views(const std::vector<std::u32string>& texts) {
  std::vector<Text> views;
  for (const std::u32string& text : texts) views.push_back(Text{text.data(), text.size(), 4});
  return views;
}

TEST(TextsPass, NoTextsIsTheEmptyBatchError) {
  parallel::WorkerPool pool(1);
  BM25 bm25(0.75, 1.2);
  SparseRows rows;
  EXPECT_THROW(TrainTexts(bm25, fuzzing::SmallJieba(), {}, Choices(), 2, pool), std::runtime_error);
  EXPECT_THROW(TrainAndEncodeTexts(bm25, fuzzing::SmallJieba(), {}, Choices(), 2, pool, rows),
               std::runtime_error);
  EXPECT_EQ(bm25.doc_count(), 0);
  EncodeTexts(bm25, fuzzing::SmallJieba(), {}, Choices(), Kind::kQueries, 2, pool, rows);
  EXPECT_EQ(rows.rows(), 0u);
}

TEST(TextsPass, AFailedEncodingKeepsTheRowsItHad) {
  parallel::WorkerPool pool(1);
  const std::vector<std::u32string> texts = {U"", U"\u3002", U"北京大学", U"中国"};
  const BM25 untrained(0.75, 1.2);
  SparseRows rows;
  std::vector<SparseRows::Entry> earlier = {{3, 0.5}};
  rows.AppendRow(earlier);
  for (const size_t chunk_chars : {size_t{1}, size_t{1} << 14}) {
    EXPECT_THROW(EncodeTexts(untrained, fuzzing::SmallJieba(), Views(texts), Choices(),
                             Kind::kDocuments, 2, pool, rows, chunk_chars),
                 std::runtime_error);
    EXPECT_EQ(rows.rows(), 1u);
    EXPECT_EQ(rows.indices(), std::vector<int64_t>{3});
  }
  // Texts without tokens need no statistics.
  EncodeTexts(untrained, fuzzing::SmallJieba(), Views({U"", U"\u3002 "}), Choices(), Kind::kQueries,
              2, pool, rows);
  EXPECT_EQ(rows.rows(), 3u);
}

TEST(TextsPass, EqualsTheTokenListCallsInManyChunks) {
  // About 300 texts of the small dictionary's words, punctuation and spaces: every choice, with
  // chunks of one text up to all of them (fuzz/texts_checks.h).
  const std::string pieces[] = {
      "北京大学", "的",   "研究生命起源", "中华人民共和国",  "，", "。", " ", "ab", "3.14",
      "了",       "华人", "云计算",       "\xF0\x9F\x98\x80"};
  std::string input;
  unsigned seed = 7;
  for (int line = 0; line < 300; ++line) {
    for (int k = 0; k < line % 13; ++k) {
      seed = seed * 1103515245u + 12345u;
      input += pieces[(seed >> 16) % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    input += '\n';
  }
  for (int pick = 0; pick < 32; ++pick) {
    SCOPED_TRACE(pick);
    EXPECT_NO_THROW(fuzzing::CheckTexts(fuzzing::SmallJieba(), static_cast<char>(pick) + input));
  }
}

}  // namespace
}  // namespace quarn::typing::text::texts
