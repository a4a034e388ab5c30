// Native-only behaviour of the BM25 encoder: statistics, idf, batch training, 32-bit limits.
#include "bm25/bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::typing::text {

// Places statistics near the 32-bit limits without training two billion documents.
struct BM25TestPeer {
  static void SetDocCount(BM25& bm25, int32_t count) { bm25._doc_count = count; }
  static void SetCount(BM25& bm25, const std::string& token, int32_t count) {
    bm25._doc_token_frequency[token] = count;
  }
};

namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<int64_t>;
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

BM25 SmallModel() {
  BM25 bm25(0.75, 1.2);
  bm25.train(Strings{"a", "b", "a"});
  bm25.train(Strings{"b", "c"});
  return bm25;
}

TEST(BM25Test, TrainingKeepsCountsLengthsAndAverage) {
  const BM25 bm25 = SmallModel();
  EXPECT_EQ(bm25.doc_count(), 2);
  EXPECT_EQ(bm25.doc_length_total(), 5);
  EXPECT_DOUBLE_EQ(bm25.doc_length_average(), 2.5);
  EXPECT_EQ(bm25.doc_token_frequency(), (BM25::TokenFrequency{{"a", 2}, {"b", 2}, {"c", 1}}));
}

TEST(BM25Test, IdfUsesOccurrenceCounts) {
  const BM25 bm25 = SmallModel();
  const struct {
    std::string token;
    double expected;
  } cases[] = {{"a", std::log(3 / 2.5)}, {"c", std::log(3 / 1.5)}, {"unseen", std::log(3 / 1.5)}};
  for (const auto& c : cases) EXPECT_NEAR(bm25.idf(c.token), c.expected, 1e-15) << c.token;

  BM25 repeated(0.75, 1.2);
  repeated.train(Strings{"x", "x", "x"});
  EXPECT_NEAR(repeated.idf("x"), -0.5596157879354228, 1e-15);
}

TEST(BM25Test, FreshEncoderIdfIsLogTwoThirds) {
  EXPECT_NEAR(BM25(0.75, 1.2).idf("x"), std::log(1 / 1.5), 1e-15);
}

TEST(BM25Test, IntegerTokensShareTheDecimalKey) {
  BM25 bm25(0.75, 1.2);
  bm25.train(Ids{7, 7});
  bm25.train(Strings{"7"});
  bm25.train(Ids{-12, 0});
  EXPECT_EQ(bm25.doc_token_frequency(), (BM25::TokenFrequency{{"7", 3}, {"-12", 1}, {"0", 1}}));
  EXPECT_EQ(bm25.doc_count(), 3);
  EXPECT_EQ(BM25::_token_frequency(Ids{5, -3, 5}),
            (std::unordered_map<int64_t, int32_t>{{5, 2}, {-3, 1}}));
}

TEST(BM25Test, BatchTrainSkipsEmptyDocumentsAndRefusesEmptyBatch) {
  BM25 bm25(0.75, 1.2);
  bm25.train(std::vector<Ids>{{1, 2}, {}, {3}});
  EXPECT_EQ(bm25.doc_count(), 2);
  EXPECT_EQ(bm25.doc_length_total(), 3);
  EXPECT_DOUBLE_EQ(bm25.doc_length_average(), 1.5);
  try {
    bm25.train(std::vector<Ids>{});
    FAIL() << "empty batch accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "trainning tokens_vec should not be empty");
  }
  EXPECT_EQ(bm25.doc_count(), 2);
}

TEST(BM25Test, EncodersOnAnUntrainedModel) {
  const BM25 bm25(0.75, 1.2);
  EXPECT_TRUE(bm25.encode_document(Strings{}).empty());
  EXPECT_TRUE(bm25.encode_query(Ids{}).empty());
  EXPECT_THROW(bm25.encode_document(Ids{1}), std::runtime_error);
  EXPECT_THROW(bm25.encode_query(Strings{"a"}), std::runtime_error);
}

TEST(BM25Test, DocumentCountStopsAtTheThirtyTwoBitLimit) {
  BM25 bm25 = SmallModel();
  BM25TestPeer::SetDocCount(bm25, kMax);
  const auto before = bm25.doc_token_frequency();
  EXPECT_THROW(bm25.train(Strings{"a"}), std::overflow_error);
  EXPECT_THROW(bm25.train(Ids{1}), std::overflow_error);
  EXPECT_EQ(bm25.doc_count(), kMax);
  EXPECT_EQ(bm25.doc_length_total(), 5);
  EXPECT_EQ(bm25.doc_token_frequency(), before);
}

TEST(BM25Test, TokenCountStopsAtTheThirtyTwoBitLimit) {
  BM25 bm25 = SmallModel();
  BM25TestPeer::SetCount(bm25, "a", kMax - 1);
  bm25.train(Strings{"a"});  // reaches the limit exactly
  EXPECT_EQ(bm25.doc_token_frequency().at("a"), kMax);
  // "b" would be added first or last depending on hash order: nothing may change either way.
  EXPECT_THROW(bm25.train(Strings{"b", "a"}), std::overflow_error);
  EXPECT_EQ(bm25.doc_token_frequency().at("b"), 2);
  EXPECT_EQ(bm25.doc_count(), 3);
  EXPECT_EQ(bm25.doc_length_total(), 6);

  // In a batch, documents before the offending one stay trained.
  BM25TestPeer::SetCount(bm25, "7", kMax);
  EXPECT_THROW(bm25.train(std::vector<Ids>{{1}, {7}, {2}}), std::overflow_error);
  EXPECT_EQ(bm25.doc_token_frequency().count("1"), 1u);
  EXPECT_EQ(bm25.doc_token_frequency().count("2"), 0u);
}

// The token-view forms give the weights of the string forms, keyed by the position of each
// token's first occurrence, in ascending byte order of the tokens.
TEST(BM25Test, ViewFormsMatchTheStringForms) {
  const std::vector<Strings> cases = {
      {"b", "a", "b"},
      {"x"},
      {"", "a", ""},
      {"\xE4\xBD\xA0", "a", "~"},
      {"ab", "a", "abc"},
      {"z", "z", "z"},
      {std::string("a\0b", 3), "a", std::string("a\0", 2)},
  };
  for (const double k1 : {1.2, -std::numeric_limits<double>::infinity()}) {
    BM25 bm25 = SmallModel();
    bm25.k1(k1);
    for (const Strings& tokens : cases) {
      const std::vector<std::string_view> views(tokens.begin(), tokens.end());
      const auto check = [&](const BM25::SparseVector<std::string>& expected,
                             const BM25::SparsePositions& actual) {
        ASSERT_EQ(actual.size(), expected.size()) << tokens[0];
        auto it = expected.begin();
        for (const auto& [position, weight] : actual) {
          EXPECT_EQ(tokens[position], it->first);
          EXPECT_EQ(std::find(tokens.begin(), tokens.end(), it->first) - tokens.begin(),
                    static_cast<std::ptrdiff_t>(position));
          // Bitwise equal, zero signs and NaN included.
          EXPECT_EQ(std::memcmp(&weight, &it->second, sizeof(double)), 0) << it->first;
          ++it;
        }
      };
      check(bm25.encode_document(tokens), bm25.encode_document(views));
      check(bm25.encode_query(tokens), bm25.encode_query(views));
    }
  }

  BM25 by_string(0.75, 1.2);
  BM25 by_view(0.75, 1.2);
  for (const Strings& tokens : cases) {
    by_string.train(tokens);
    by_view.train(std::vector<std::string_view>(tokens.begin(), tokens.end()));
  }
  EXPECT_EQ(by_view.doc_token_frequency(), by_string.doc_token_frequency());
  EXPECT_EQ(by_view.doc_count(), by_string.doc_count());
  EXPECT_EQ(by_view.doc_length_total(), by_string.doc_length_total());
  EXPECT_THROW(by_view.train(std::vector<std::string_view>{}), std::runtime_error);
}

TEST(BM25Test, ViewTrainingPastTheLimitLeavesNoTrace) {
  BM25 bm25 = SmallModel();
  BM25TestPeer::SetCount(bm25, "a", kMax - 1);
  const auto before = bm25.doc_token_frequency();
  // Other tokens, new and known, come before and after the second "a" that passes the limit.
  for (const auto& tokens : {std::vector<std::string_view>{"new", "b", "a", "a"},
                             std::vector<std::string_view>{"a", "0", "a", "b"}}) {
    EXPECT_THROW(bm25.train(tokens), std::overflow_error);
    EXPECT_EQ(bm25.doc_token_frequency(), before);
    EXPECT_EQ(bm25.doc_count(), 2);
    EXPECT_EQ(bm25.doc_length_total(), 5);
  }
  bm25.train(std::vector<std::string_view>{"a", "new"});  // reaches the limit exactly
  EXPECT_EQ(bm25.doc_token_frequency().at("a"), kMax);
  EXPECT_EQ(bm25.doc_token_frequency().at("new"), 1);
}

}  // namespace
}  // namespace quarn::typing::text
