// Posting lists, the scores over them and the top-k search, against a brute-force loop over
// every query-document pair: same bits, same ranking, whatever the threads.
#include "native/bm25/posting_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "native/bm25/sparse_scores.h"
#include "native/bm25/top_k.h"
#include "native/parallel/worker_pool.h"

namespace vevu::bm25 {
namespace {

constexpr int64_t kLastColumn = (int64_t{1} << 32) - 1;

// CSR rows that own their arrays.
struct Rows {
  std::vector<int64_t> indptr{0};
  std::vector<int64_t> indices;
  std::vector<double> data;

  void Add(const std::vector<std::pair<int64_t, double>>& row) {
    for (const auto& [column, value] : row) {
      indices.push_back(column);
      data.push_back(value);
    }
    indptr.push_back(static_cast<int64_t>(indices.size()));
  }
  size_t count() const { return indptr.size() - 1; }
  CsrView View() const { return CsrView{count(), indptr.data(), indices.data(), data.data()}; }
};

// The score of every pair by the plain definition: for each query entry in order, each
// document entry of the same column in order. Also whether the two share a column.
struct Pair {
  double score = 0.0;
  bool shared = false;
};

Pair BruteForce(const Rows& queries, size_t q, const Rows& documents, size_t d) {
  Pair pair;
  for (int64_t e = queries.indptr[q]; e < queries.indptr[q + 1]; ++e) {
    for (int64_t f = documents.indptr[d]; f < documents.indptr[d + 1]; ++f) {
      if (queries.indices[e] != documents.indices[f]) continue;
      pair.shared = true;
      pair.score += queries.data[e] * documents.data[f];
    }
  }
  return pair;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Random rows over few columns and few weights, so that rows share columns and scores tie;
// the columns include 0 and the largest 32-bit value, rows come in any column order, some rows
// are empty and some repeat a column (non-canonical input the lists must still keep in order).
Rows RandomRows(std::mt19937_64& random, size_t count, size_t most_entries) {
  const int64_t columns[] = {0, 1, 7, 1 << 11, 1 << 22, 123456789, kLastColumn - 1, kLastColumn};
  const double weights[] = {0.25, 0.5, 1.0, 0.1, 1.0 / 3.0};
  Rows rows;
  for (size_t r = 0; r < count; ++r) {
    std::vector<std::pair<int64_t, double>> row;
    const size_t entries = random() % (most_entries + 1);
    for (size_t e = 0; e < entries; ++e) {
      row.emplace_back(columns[random() % std::size(columns)],
                       weights[random() % std::size(weights)]);
    }
    rows.Add(row);
  }
  return rows;
}

// The expected top k of query q: shared rows by (score descending, row ascending).
std::vector<std::pair<int64_t, double>> ExpectedTop(const Rows& queries, size_t q,
                                                    const Rows& documents, size_t k) {
  std::vector<std::pair<int64_t, double>> found;
  for (size_t d = 0; d < documents.count(); ++d) {
    const Pair pair = BruteForce(queries, q, documents, d);
    if (pair.shared) found.emplace_back(static_cast<int64_t>(d), pair.score);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (found.size() > k) found.resize(k);
  return found;
}

void ExpectListsWellFormed(const PostingLists& lists, const Rows& documents) {
  const PostingsView view = lists.View();
  ASSERT_EQ(view.starts[0], 0);
  ASSERT_EQ(view.starts[view.count], static_cast<int64_t>(documents.indices.size()));
  for (size_t c = 0; c < view.count; ++c) {
    if (c > 0) {
      EXPECT_LT(view.columns[c - 1], view.columns[c]);
    }
    EXPECT_LT(view.starts[c], view.starts[c + 1]) << "column " << view.columns[c];
    for (int64_t p = view.starts[c] + 1; p < view.starts[c + 1]; ++p) {
      EXPECT_LE(view.rows[p - 1], view.rows[p]);
    }
  }
}

TEST(PostingListsTest, SmallExampleGivesTheArraysOfEachColumn) {
  Rows documents;
  documents.Add({{5, 1.0}, {3, 2.0}});
  documents.Add({});
  documents.Add({{5, 3.0}});
  documents.Add({{kLastColumn, 4.0}, {3, 5.0}});
  PostingLists lists = PostingLists::Build(documents.View());
  EXPECT_EQ(lists.View().row_count, 4u);
  const PostingLists::Arrays arrays = lists.Release();
  EXPECT_EQ(arrays.columns, (std::vector<int64_t>{3, 5, kLastColumn}));
  EXPECT_EQ(arrays.starts, (std::vector<int64_t>{0, 2, 4, 5}));
  EXPECT_EQ(arrays.rows, (std::vector<int32_t>{0, 3, 0, 2, 3}));
  EXPECT_EQ(arrays.weights, (std::vector<double>{2.0, 5.0, 1.0, 3.0, 4.0}));
  EXPECT_EQ(lists.View().count, 0u);  // released
}

TEST(PostingListsTest, NoEntriesGiveNoColumnsAndOneStart) {
  for (const size_t count : {0, 3}) {
    Rows documents;
    for (size_t r = 0; r < count; ++r) documents.Add({});
    const PostingLists lists = PostingLists::Build(documents.View());
    const PostingsView view = lists.View();
    EXPECT_EQ(view.count, 0u);
    EXPECT_EQ(view.starts[0], 0);
    EXPECT_EQ(view.row_count, count);
  }
}

// Columns that differ only in high bits or only in low ones, a window far from 0, negative and
// extreme values (BM25.scores accepts any int64 column): the lists must equal a stable sort of
// the entries by column whatever the spread, including columns whose hash slots collide.
TEST(PostingListsTest, EveryColumnSpreadSortsStablyByColumn) {
  const std::vector<std::vector<int64_t>> spreads = {
      {kLastColumn, 0, int64_t{1} << 31, 1 << 22, (int64_t{1} << 22) + 1},
      {int64_t{3} << 22, int64_t{1} << 22, int64_t{2} << 22},  // the top digit only
      {(int64_t{1} << 40) + 5, (int64_t{1} << 40) + 2, (int64_t{1} << 40) + 5},
      {-7, int64_t{1} << 40, 0, -7, 12},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 0},
  };
  std::mt19937_64 random(7);
  for (const std::vector<int64_t>& columns : spreads) {
    Rows documents;
    for (size_t r = 0; r < 40; ++r) {
      std::vector<std::pair<int64_t, double>> row;
      for (size_t e = 0; e < random() % 4; ++e) {
        row.emplace_back(columns[random() % columns.size()], static_cast<double>(r * 10 + e));
      }
      documents.Add(row);
    }
    const PostingLists lists = PostingLists::Build(documents.View());
    ExpectListsWellFormed(lists, documents);
    // Posting order is the input order stably sorted by column; the weights name the entry.
    std::vector<size_t> order(documents.indices.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return documents.indices[a] < documents.indices[b];
    });
    const PostingsView view = lists.View();
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(view.weights[i], documents.data[order[i]]) << "spread " << columns[0];
    }
  }
}

TEST(PostingListsTest, AFailingStepEndsTheBuild) {
  std::mt19937_64 random(1);
  const Rows documents = RandomRows(random, 50, 6);
  int steps = 0;
  EXPECT_THROW(PostingLists::Build(documents.View(),
                                   [&] {
                                     if (++steps == 2) throw std::runtime_error("interrupted");
                                   }),
               std::runtime_error);
  EXPECT_EQ(steps, 2);
}

// The grid: documents and queries of every shape, every k, against the brute force; the dense
// scores bit for bit, the top k exactly, for one and several threads.
TEST(PostingListsTest, ScoresAndTopKEqualTheBruteForce) {
  parallel::WorkerPool pool(3);
  std::mt19937_64 random(2026);
  for (const size_t document_count : {0, 1, 9, 120}) {
    for (const size_t most_entries : {0, 1, 5}) {
      const Rows documents = RandomRows(random, document_count, most_entries);
      Rows queries = RandomRows(random, 12, 4);
      queries.Add({});                                    // an empty query
      queries.Add({{7, 1.0}, {7, 0.5}, {7, 0.25}});       // one column three times
      queries.Add({{kLastColumn, 1.0}, {99999, 2.0}});    // the last column, an absent one
      queries.Add({{-1, 1.0}, {int64_t{1} << 32, 1.0}});  // no 32-bit column at all
      const PostingLists lists = PostingLists::Build(documents.View());
      ExpectListsWellFormed(lists, documents);

      std::vector<double> dense(queries.count() * documents.count(), -1.0);
      SparseDotScores(queries.View(), documents.View(), dense.data());
      for (size_t q = 0; q < queries.count(); ++q) {
        for (size_t d = 0; d < documents.count(); ++d) {
          const double expected = BruteForce(queries, q, documents, d).score;
          EXPECT_TRUE(SameBits(dense[q * documents.count() + d], expected)) << q << "," << d;
        }
      }

      for (const size_t k : {0, 1, 3, 500}) {
        std::vector<int64_t> first_ids;
        std::vector<double> first_scores;
        for (const size_t threads : {1, 2, 4}) {
          std::vector<int64_t> ids(queries.count() * k, 77);
          std::vector<double> scores(queries.count() * k, 77.0);
          TopK(lists.View(), queries.View(), k, threads, pool, ids.data(), scores.data());
          for (size_t q = 0; q < queries.count(); ++q) {
            const auto expected = ExpectedTop(queries, q, documents, k);
            for (size_t j = 0; j < k; ++j) {
              const bool filled = j < expected.size();
              EXPECT_EQ(ids[q * k + j], filled ? expected[j].first : -1) << q << "/" << j;
              EXPECT_TRUE(SameBits(scores[q * k + j], filled ? expected[j].second : 0.0))
                  << q << "/" << j;
            }
          }
          if (threads == 1) {
            first_ids = ids;
            first_scores = scores;
          } else {
            EXPECT_EQ(ids, first_ids);
            for (size_t j = 0; j < scores.size(); ++j) {
              EXPECT_TRUE(SameBits(scores[j], first_scores[j])) << j;
            }
          }
        }
      }
    }
  }
}

// Scores a comparison cannot order by value: NaN ranks after every number, -0.0 and 0.0 tie
// and go by row, and a matched row whose score is zero still ranks before the padding.
TEST(PostingListsTest, TopKRanksNaNLastAndZeroesByRow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Rows documents;
  documents.Add({{1, nan}});   // row 0: NaN
  documents.Add({{1, -0.0}});  // row 1: -0.0
  documents.Add({{1, 0.0}});   // row 2: 0.0
  documents.Add({{1, -1.0}});  // row 3: -1
  documents.Add({{2, 5.0}});   // row 4: no shared column
  Rows queries;
  queries.Add({{1, 1.0}});
  const PostingLists lists = PostingLists::Build(documents.View());
  parallel::WorkerPool pool(0);
  for (const size_t k : {2, 6}) {
    std::vector<int64_t> ids(k);
    std::vector<double> scores(k);
    TopK(lists.View(), queries.View(), k, 1, pool, ids.data(), scores.data());
    const std::vector<int64_t> all = {1, 2, 3, 0, -1, -1};
    EXPECT_EQ(ids, std::vector<int64_t>(all.begin(), all.begin() + k));
    if (k == 6) {
      EXPECT_TRUE(std::isnan(scores[3]));
      EXPECT_TRUE(SameBits(scores[4], 0.0));
    }
  }
}

// The accumulator a thread keeps between calls must be clean for the next call, also after a
// call on a larger matrix and after a call ended by its callback.
TEST(PostingListsTest, LaterCallsSeeNothingOfEarlierOnes) {
  parallel::WorkerPool pool(0);
  std::mt19937_64 random(5);
  const Rows large = RandomRows(random, 300, 5);
  const Rows small = RandomRows(random, 20, 3);
  const Rows queries = RandomRows(random, 30, 4);
  const PostingLists large_lists = PostingLists::Build(large.View());
  const PostingLists small_lists = PostingLists::Build(small.View());
  const size_t k = 5;
  std::vector<int64_t> ids(queries.count() * k);
  std::vector<double> scores(queries.count() * k);
  EXPECT_THROW(TopK(large_lists.View(), queries.View(), k, 1, pool, ids.data(), scores.data(),
                    [] { throw std::runtime_error("interrupted"); }),
               std::runtime_error);
  TopK(small_lists.View(), queries.View(), k, 1, pool, ids.data(), scores.data());
  for (size_t q = 0; q < queries.count(); ++q) {
    const auto expected = ExpectedTop(queries, q, small, k);
    for (size_t j = 0; j < expected.size(); ++j) {
      EXPECT_EQ(ids[q * k + j], expected[j].first);
      EXPECT_TRUE(SameBits(scores[q * k + j], expected[j].second));
    }
  }
}

}  // namespace
}  // namespace vevu::bm25
