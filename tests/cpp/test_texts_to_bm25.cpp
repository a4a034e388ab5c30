// The texts pass (native/batch/texts_to_bm25.h): its character classes, its failures, and equality
// with the token-list calls on a long input in many chunks (the properties of
// fuzz/texts_checks.h, which the fuzz corpus replay also runs); the counts for segments
// (native/batch/count_texts.h) against training.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/cut_checks.h"    // SmallJieba
#include "fuzz/texts_checks.h"  // CheckTexts
#include "native/batch/count_texts.h"
#include "native/batch/filler_table.h"
#include "native/batch/texts_to_bm25.h"
#include "native/bm25/bm25.h"
#include "native/bm25/sparse_rows.h"
#include "native/parallel/worker_pool.h"

namespace vevu::batch {
namespace {

TEST(FillerTable, ClassesAsPythonGivesThem) {
  const struct {
    char32_t c;
    uint8_t classes;
  } cases[] = {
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
  for (const auto& c : cases) {
    EXPECT_EQ(FillerClasses(c.c), c.classes) << std::hex << static_cast<uint32_t>(c.c);
  }
}

std::vector<Text> Views(const std::vector<std::u32string>& texts) {
  std::vector<Text> views;
  for (const std::u32string& text : texts) views.push_back(Text{text.data(), text.size(), 4});
  return views;
}

TEST(TextsPass, SortByKeyOrdersAsStdSort) {
  // A document row's tokens are sorted by their key (column << 32 | word id). Small lists take
  // an insertion sort, lists up to 256 a counting pass over the columns' top bits first, longer
  // ones std::sort. The case that matters: columns crafted to share their top bits, which puts
  // every token in one bucket, must still come out in order (and stay within bounded work).
  struct Case {
    size_t size;
    uint32_t top_bits_shared;  // 0: spread columns; else every column has these top 16 bits
  };
  const Case cases[] = {{0, 0},   {1, 0},    {16, 0},      {17, 0},       {100, 0},     {256, 0},
                        {257, 0}, {1000, 0}, {17, 0xABCD}, {256, 0xABCD}, {300, 0xABCD}};
  unsigned seed = 11;
  for (const Case& c : cases) {
    std::vector<detail::DocumentToken> tokens;
    for (size_t i = 0; i < c.size; ++i) {
      seed = seed * 1103515245u + 12345u;
      uint32_t column = seed ^ (seed << 7);
      if (c.top_bits_shared != 0) column = c.top_bits_shared << 16 | (column & 0xFFFF);
      if (i % 5 == 4) column = static_cast<uint32_t>(tokens[i - 1].key >> 32);  // a collision
      tokens.push_back(detail::DocumentToken{uint64_t{column} << 32 | static_cast<uint32_t>(i),
                                             static_cast<uint32_t>(i)});
    }
    std::vector<detail::DocumentToken> expected = tokens;
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    std::vector<detail::DocumentToken> sorted;
    std::vector<uint32_t> buckets;
    detail::SortByKey(tokens, sorted, buckets);
    ASSERT_EQ(tokens.size(), expected.size()) << c.size;
    for (size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].key, expected[i].key) << c.size << " at " << i;
      EXPECT_EQ(tokens[i].tf, expected[i].tf) << c.size << " at " << i;
    }
  }
}

TEST(TextsPass, NoTextsIsTheEmptyBatchError) {
  parallel::WorkerPool pool(1);
  bm25::BM25 bm25(0.75, 1.2);
  bm25::SparseRows rows;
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
  const bm25::BM25 untrained(0.75, 1.2);
  bm25::SparseRows rows;
  std::vector<bm25::SparseRows::Entry> earlier = {{3, 0.5}};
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

TEST(TextsPass, AHookThatThrowsBetweenChunksStopsTheCallWithNothingChanged) {
  // A Python binding checks for Ctrl-C between chunks: whatever the hook throws ends the call,
  // the encoder as it was (training applies its counts after the last chunk) and the rows too.
  // before_change runs once, after the last chunk, only when training.
  parallel::WorkerPool pool(1);
  std::vector<std::u32string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(i % 2 == 0 ? U"北京大学的研究生" : U"中国人民");
  bm25::BM25 bm25(0.75, 1.2);
  TrainTexts(bm25, fuzzing::SmallJieba(), Views(texts), Choices(), 2, pool);
  const std::string before = bm25.dumps();
  bm25::SparseRows rows;
  std::vector<bm25::SparseRows::Entry> earlier = {{3, 0.5}};
  rows.AppendRow(earlier);
  enum class Call { kTrain, kEncodeDocuments, kEncodeQueries, kTrainAndEncode };
  for (const Call call :
       {Call::kTrain, Call::kEncodeDocuments, Call::kEncodeQueries, Call::kTrainAndEncode}) {
    for (const size_t stop_after : {size_t{0}, size_t{3}}) {
      size_t chunks = 0;
      size_t changes = 0;
      Hooks hooks;
      hooks.between_chunks = [&] {
        if (chunks++ == stop_after) throw std::range_error("stop");
      };
      hooks.before_change = [&] { ++changes; };
      const auto run = [&] {
        const std::vector<Text> views = Views(texts);
        switch (call) {
          case Call::kTrain:
            return TrainTexts(bm25, fuzzing::SmallJieba(), views, Choices(), 2, pool, 8, hooks);
          case Call::kEncodeDocuments:
            return EncodeTexts(bm25, fuzzing::SmallJieba(), views, Choices(), Kind::kDocuments, 2,
                               pool, rows, 8, hooks);
          case Call::kEncodeQueries:
            return EncodeTexts(bm25, fuzzing::SmallJieba(), views, Choices(), Kind::kQueries, 2,
                               pool, rows, 8, hooks);
          case Call::kTrainAndEncode:
            return TrainAndEncodeTexts(bm25, fuzzing::SmallJieba(), views, Choices(), 2, pool, rows,
                                       8, hooks);
        }
      };
      EXPECT_THROW(run(), std::range_error);
      EXPECT_EQ(chunks, stop_after + 1);
      EXPECT_EQ(changes, 0u);
      EXPECT_EQ(bm25.dumps(), before);
      EXPECT_EQ(rows.rows(), 1u);
    }
  }
  // Without a throw every chunk passes the hook, then training changes the encoder once.
  size_t chunks = 0;
  size_t chunks_at_change = 0;
  Hooks hooks;
  hooks.between_chunks = [&] { ++chunks; };
  hooks.before_change = [&] { chunks_at_change = chunks; };
  TrainAndEncodeTexts(bm25, fuzzing::SmallJieba(), Views(texts), Choices(), 2, pool, rows, 8,
                      hooks);
  EXPECT_GT(chunks, 3u);
  EXPECT_EQ(chunks_at_change, chunks);
  EXPECT_EQ(bm25.doc_count(), 80);
  EXPECT_EQ(rows.rows(), 41u);
}

TEST(TextsPass, EqualsTheTokenListCallsInManyChunks) {
  // About 300 texts of the small dictionary's words, punctuation, spaces and an ideograph outside
  // the BMP: every choice, bigrams or not, with chunks of one text up to all of them
  // (fuzz/texts_checks.h).
  const std::string pieces[] = {
      "北京大学", "的",   "研究生命起源", "中华人民共和国",   "，", "。", " ", "ab", "3.14",
      "了",       "华人", "云计算",       "\xF0\x9F\x98\x80", "𠀀"};
  std::string input;
  unsigned seed = 7;
  for (int line = 0; line < 300; ++line) {
    for (int k = 0; k < line % 13; ++k) {
      seed = seed * 1103515245u + 12345u;
      input += pieces[(seed >> 16) % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    input += '\n';
  }
  for (int pick = 0; pick < 64; ++pick) {
    SCOPED_TRACE(pick);
    EXPECT_NO_THROW(fuzzing::CheckTexts(fuzzing::SmallJieba(), static_cast<char>(pick) + input));
  }
}

TEST(TextsPass, CountsAreWhatTrainingCountsInAnyChunks) {
  // Counted documents (count_texts.h) against TrainTexts: per term its occurrences (the
  // occurrences mode's counts), the documents with tokens and their length, whatever the
  // chunks (down to one text each, so that workers' words are joined across many chunks).
  const std::u32string pieces[] = {U"北京大学", U"的", U"研究生命起源", U"中华人民共和国",
                                   U"，",       U" ",  U"ab",           U"𠀀"};
  std::vector<std::u32string> texts;
  unsigned seed = 11;
  for (int line = 0; line < 200; ++line) {
    std::u32string text;
    for (int k = 0; k < line % 7; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    texts.push_back(text);
  }
  parallel::WorkerPool pool(2);
  for (const bool bigrams : {false, true}) {
    Choices choices;
    choices.bigrams = bigrams;
    bm25::BM25 trained(0.75, 1.2);
    TrainTexts(trained, fuzzing::SmallJieba(), Views(texts), choices, 3, pool);
    for (const size_t chunk_chars : {size_t{1}, size_t{8}, kChunkChars}) {
      SCOPED_TRACE(std::to_string(chunk_chars) + (bigrams ? " bigrams" : ""));
      index::CountedDocs counted;
      CountTexts(fuzzing::SmallJieba(), Views(texts), choices, 3, pool, counted, chunk_chars);
      ASSERT_EQ(counted.documents(), texts.size());
      std::map<std::string, int64_t> occurrences;
      for (const index::TermCount& entry : counted.entries) {
        occurrences[std::string(counted.terms.Text(entry.term))] += entry.tf;
      }
      const std::map<std::string, int64_t> expected(trained.doc_token_frequency().begin(),
                                                    trained.doc_token_frequency().end());
      EXPECT_EQ(occurrences, expected);
      EXPECT_EQ(static_cast<int64_t>(counted.TotalLength()), trained.doc_length_total());
      EXPECT_EQ(std::count_if(counted.lengths.begin(), counted.lengths.end(),
                              [](uint32_t length) { return length > 0; }),
                trained.doc_count());
      for (uint32_t id = 0; id < counted.terms.size(); ++id) {
        EXPECT_EQ(counted.terms.Column(id), bm25::BM25::token_index(counted.terms.Text(id)));
      }
    }
  }
}

}  // namespace
}  // namespace vevu::batch
