// Batches of texts held as code points: where chunks start, how large they are, and that a batch
// cut on pools of any size gives every text the words of its own cut, in order.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/cut_checks.h"  // SmallJieba
#include "native/batch/chunks.h"
#include "native/parallel/worker_pool.h"
#include "native/segment/code_point_cut.h"

namespace vevu::batch {
namespace {

using segment::CharsView;
using segment::DecodedCut;
using segment::Jieba;
using segment::WordSpan;

// Views of the given lengths over one shared buffer of 'a'; each length must stay within the
// buffer's 100000 characters.
std::vector<CharsView> OfLengths(const std::vector<size_t>& lengths) {
  static const std::u32string kChars(100000, U'a');
  std::vector<CharsView> texts;
  // The width field is 4 here and 2 for the UTF-16 texts below, matching each source string's
  // character size.
  for (const size_t n : lengths) texts.push_back(CharsView{kChars.data(), n, 4});
  return texts;
}

TEST(ChunkCharsTest, SmallBatchesGetSmallerChunksDownToAFloor) {
  EXPECT_EQ(ChunkChars(OfLengths({99}), 2, kCutChunkChars), kSmallestChunkChars);
  EXPECT_EQ(ChunkChars(OfLengths({39999}), 2, kCutChunkChars), 5000u);  // 4 chunks per thread
  EXPECT_EQ(ChunkChars(OfLengths({99999, 99999}), 2, kCutChunkChars), kCutChunkChars);
  EXPECT_EQ(ChunkChars(OfLengths({99999}), 1, 7), 7u);  // never above the largest asked for
}

TEST(CutInChunksTest, EveryTextGetsTheWordsOfItsOwnCutOnPoolsOfAnySize) {
  const Jieba& jieba = fuzzing::SmallJieba();
  const std::vector<std::u16string> stored = {
      u"中华人民共和国的北京大学", u"", u"研究生命起源 abc 3.14\n", u"了的了", u"北京",
  };
  std::vector<CharsView> texts;
  // Forty copies of the five texts give 200 texts, empty ones among them, so each chunk size cuts
  // the batch in many places.
  for (int copy = 0; copy < 40; ++copy) {
    for (const std::u16string& s : stored) texts.push_back(CharsView{s.data(), s.size(), 2});
  }
  for (const DecodedCut cut : {&Jieba::CutDecoded, &Jieba::CutForSearchDecoded}) {
    std::vector<std::vector<WordSpan>> expected;
    // The reference result cuts each text alone, with its own scratch lease.
    for (const CharsView& text : texts) {
      segment::ScratchLease lease;
      expected.emplace_back();
      segment::CutText(jieba, cut, text, lease.Get(), expected.back());
    }
    // A pool of zero workers is included too, so the batch is cut on every one of these pool
    // sizes.
    for (const size_t workers : {0, 1, 3}) {
      parallel::WorkerPool pool(workers);
      // Chunks of 1 or 9 characters put a chunk boundary at or near every text.
      for (const size_t chunk_chars : {size_t{1}, size_t{9}, kCutChunkChars}) {
        std::vector<std::vector<WordSpan>> got;
        CutInChunks(
            jieba, cut, texts, pool,
            [&](const CutChunk& chunk) {
              // Each chunk's first index must equal the count of texts already gathered, so chunks
              // arrive in batch order with none skipped or repeated.
              ASSERT_EQ(chunk.first, got.size());
              // Each end in chunk.ends closes one text's run of spans; an empty text gives an end
              // equal to the previous one.
              size_t begin = 0;
              for (const size_t end : chunk.ends) {
                got.emplace_back(chunk.spans.begin() + begin, chunk.spans.begin() + end);
                begin = end;
              }
            },
            chunk_chars);
        ASSERT_EQ(got.size(), texts.size()) << workers << " workers, chunks of " << chunk_chars;
        for (size_t i = 0; i < texts.size(); ++i) {
          ASSERT_EQ(got[i].size(), expected[i].size()) << i;
          for (size_t w = 0; w < got[i].size(); ++w) {
            const WordSpan &a = got[i][w], &b = expected[i][w];
            // Start, count, max_char and hash must all match the text's own cut.
            EXPECT_TRUE(a.start == b.start && a.count == b.count && a.max_char == b.max_char &&
                        a.hash == b.hash)
                << "text " << i << " word " << w;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vevu::batch
