// Native-only behaviour of the BM25 encoder: statistics, idf, batch training, 32-bit limits,
// frequency modes, merging, token indices.
#include "native/bm25/bm25.h"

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

#include "native/util/murmur3.h"  // Murmur3X86_32 with other seeds

namespace vevu::bm25 {

// Places statistics near the 32-bit limits without training two billion documents.
struct BM25TestPeer {
  static void SetDocCount(BM25& bm25, int32_t count) { bm25._doc_count = count; }
  static void SetCount(BM25& bm25, const std::string& token, int32_t count) {
    bm25._doc_token_frequency[token] = count;
  }
  // Sets the length total and the average that follows from it, as training would.
  static void SetLengthTotal(BM25& bm25, int64_t total) {
    bm25._doc_length_total = total;
    bm25._doc_length_average = static_cast<double>(total) / static_cast<double>(bm25._doc_count);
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

// Published MurmurHash3_x86_32 values; token_index is the seed-0 hash of the key text.
TEST(BM25Test, TokenIndexIsMurmur3OfTheKeyText) {
  const struct {
    std::string bytes;
    uint32_t seed;
    uint32_t hash;
  } vectors[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7u},
      {"", 0xFFFFFFFFu, 0x81F16F39u},
      {std::string(4, '\0'), 0, 0x2362F9DEu},
      {"Hello, world!", 1234, 0xFAF6CDB3u},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723u},
  };
  for (const auto& v : vectors) EXPECT_EQ(util::Murmur3X86_32(v.bytes, v.seed), v.hash) << v.bytes;
  for (const int64_t id :
       {int64_t{0}, int64_t{42}, int64_t{-7}, std::numeric_limits<int64_t>::min(),
        std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(BM25::token_index(id), BM25::token_index(std::to_string(id))) << id;
  }
}

TEST(BM25Test, DocumentModeCountsEachDocumentOnce) {
  BM25 bm25(0.75, 1.2, BM25::Frequency::kDocuments);
  bm25.train(Strings{"a", "b", "a"});
  bm25.train(Ids{7, 7, 1});
  bm25.train(std::vector<std::string_view>{"a", "7", "a"});
  EXPECT_EQ(bm25.doc_token_frequency(),
            (BM25::TokenFrequency{{"a", 2}, {"b", 1}, {"7", 2}, {"1", 1}}));
  EXPECT_EQ(bm25.doc_length_total(), 9);
  // Lucene's ln(1 + (N - df + 0.5) / (df + 0.5)) is the same value.
  EXPECT_DOUBLE_EQ(bm25.idf("a"), std::log(1 + (3 - 2 + 0.5) / (2 + 0.5)));
  EXPECT_DOUBLE_EQ(bm25.idf("b"), std::log(4 / 1.5));

  BM25::Frequency parsed = BM25::Frequency::kOccurrences;
  EXPECT_TRUE(BM25::parse_frequency("documents", parsed));
  EXPECT_EQ(parsed, BM25::Frequency::kDocuments);
  EXPECT_FALSE(BM25::parse_frequency("Documents", parsed));
  EXPECT_EQ(parsed, BM25::Frequency::kDocuments);
  EXPECT_STREQ(BM25::frequency_name(BM25::Frequency::kOccurrences), "occurrences");
}

TEST(BM25Test, QueryWhoseIdfValuesCancelIsScaledByTheirAbsoluteSum) {
  // With 1,499,999 documents these two counts and an unseen token give idf values whose sum, in
  // ascending key order, is exactly 0.0.
  BM25 bm25(0.75, 1.2);
  // The documents are long enough to hold the counts; idf does not depend on their length.
  bm25.load(R"({"_b": 0.75, "_doc_count": 1499999, "_doc_length_average": 3000.0, "_k1": 1.2,
                "_doc_token_frequency": {"a": 1047957950, "b": 2147032711}})");
  const double idf[] = {bm25.idf("a"), bm25.idf("b"), bm25.idf("c")};
  ASSERT_EQ((idf[0] + idf[1]) + idf[2], 0.0);
  const double absolute = std::fabs(idf[0]) + std::fabs(idf[1]) + std::fabs(idf[2]);
  const auto query = bm25.encode_query(Strings{"a", "b", "c"});
  EXPECT_EQ(query,
            (BM25::SparseVector<std::string>{
                {"a", idf[0] / absolute}, {"b", idf[1] / absolute}, {"c", idf[2] / absolute}}));
}

TEST(BM25Test, MergedPartsEqualOneEncoder) {
  const std::vector<Strings> docs = {{"a", "b", "a"}, {"b", "c"}, {"c"}, {"a", "d", "d", "d"}};
  for (const auto mode : {BM25::Frequency::kOccurrences, BM25::Frequency::kDocuments}) {
    BM25 whole(0.75, 1.2, mode);
    BM25 odd(0.1, 5.0, mode);
    BM25 even(0.2, 6.0, mode);
    for (size_t i = 0; i < docs.size(); ++i) {
      whole.train(docs[i]);
      (i % 2 == 0 ? even : odd).train(docs[i]);
    }
    BM25 merged(0.75, 1.2, mode);
    merged.merge(odd);
    merged.merge(even);
    EXPECT_EQ(merged.dumps(), whole.dumps());
    EXPECT_EQ(merged.doc_length_total(), whole.doc_length_total());
    odd.merge(odd);  // with itself: every statistic doubles
    EXPECT_EQ(odd.doc_count(), 4);
    EXPECT_EQ(odd.doc_token_frequency().at("d"), mode == BM25::Frequency::kDocuments ? 2 : 6);
    EXPECT_EQ(odd.b(), 0.1);
  }
}

TEST(BM25Test, RefusedMergeChangesNothing) {
  BM25 bm25 = SmallModel();
  const std::string before = bm25.dumps();
  BM25 documents(0.75, 1.2, BM25::Frequency::kDocuments);
  documents.train(Strings{"a"});
  EXPECT_THROW(bm25.merge(documents), std::invalid_argument);

  BM25 full = SmallModel();
  BM25TestPeer::SetCount(full, "c", kMax);  // c would pass the limit, z and n* are new
  full.train(Strings{"z"});
  Strings fresh;  // enough keys that some of them, and a and b, come before c in any order
  for (int i = 0; i < 200; ++i) fresh.push_back("n" + std::to_string(i));
  full.train(fresh);
  BM25TestPeer::SetLengthTotal(full, int64_t{kMax} + 300);  // documents that hold the counts
  EXPECT_THROW(bm25.merge(full), std::overflow_error);
  BM25 many = SmallModel();
  BM25TestPeer::SetDocCount(many, kMax - 1);
  BM25TestPeer::SetLengthTotal(many, int64_t{kMax} + 2);
  EXPECT_THROW(bm25.merge(many), std::overflow_error);
  EXPECT_EQ(bm25.dumps(), before);
  EXPECT_EQ(bm25.doc_length_total(), 5);
}

}  // namespace
}  // namespace vevu::bm25
