// Dictionary loading, weights and statistics, user dictionaries, and trie lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/segment/data_image.h"
#include "native/segment/dict_trie.h"
#include "native/segment/trie.h"
#include "tests/cpp/jieba_fixtures.h"
#include "tests/cpp/stderr_capture.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::segment {
namespace {

using testing::IsLogLine;
using testing::LogLines;
using testing::StderrCapture;
using testing::TempDir;

constexpr size_t kMaxLen = 512;

const DictUnit* FindWord(const DictTrie& dict, const std::string& word) {
  RuneStrArray runes;
  if (!DecodeRunesInString(word, runes)) return nullptr;
  return dict.Find(runes.begin(), runes.end());
}

// Expects `word` in `dict` with the given weight and tag.
void ExpectEntry(const DictTrie& dict, const std::string& word, double weight,
                 const std::string& tag) {
  const DictUnit* unit = FindWord(dict, word);
  ASSERT_NE(unit, nullptr) << word;
  EXPECT_DOUBLE_EQ(unit->weight, weight) << word;
  EXPECT_EQ(unit->tag, tag) << word;
}

TEST(DictTrieTest, WeightsAndStatistics) {
  TempDir dir;
  const std::string main_dict = dir.Write("dict.txt", "a 1 n\n\xE4\xBD\xA0 1 r\nab 2 x\n");
  const std::string user = dir.Write("user.txt",
                                     "u\n"
                                     "v 5 vn\n"
                                     "w t\n"
                                     "ww 0 z\n"
                                     "skipped 1 2 3\n"
                                     "\n"
                                     "ab\n");
  StderrCapture capture;
  const DictTrie dict(main_dict, user);
  ExpectEntry(dict, "a", std::log(0.25), "n");
  ExpectEntry(dict, "\xE4\xBD\xA0", std::log(0.25), "r");
  // User words: no frequency means the main dictionary's median weight.
  ExpectEntry(dict, "u", std::log(0.25), "");
  ExpectEntry(dict, "v", std::log(5.0 / 4), "vn");
  ExpectEntry(dict, "w", std::log(0.25), "t");
  ExpectEntry(dict, "ab", std::log(0.25), "");  // user entry overrides the main one
  ASSERT_NE(FindWord(dict, "ww"), nullptr);
  EXPECT_EQ(FindWord(dict, "ww")->weight, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(FindWord(dict, "skipped"), nullptr);
  // User words never move the statistics of the main dictionary.
  EXPECT_DOUBLE_EQ(dict.LowestWeight(), std::log(0.25));
  for (Rune r : {'u', 'v', 'w'}) EXPECT_TRUE(dict.IsUserSingleRune(r)) << r;
  for (Rune r : {Rune{'a'}, Rune{0x4F60}, Rune{'b'}}) EXPECT_FALSE(dict.IsUserSingleRune(r)) << r;
  EXPECT_EQ(capture.Text(), "");
}

TEST(DictTrieTest, MedianIsTheUpperMiddleAndOddFrequenciesPass) {
  struct Case {
    std::string main_dict;
    double lowest;
    double middle;  // seen as the weight of a one-field user word
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"a 4 n\nb 3 n\nc 2 n\nd 1 n\n", std::log(0.1), std::log(0.3)},
      {"a 1 n\n", 0.0, 0.0},
      {"a 3 n\nb x n\nc 1 n\n", -inf, std::log(0.25)},  // no number reads as 0
      {"a 2.5e0 n\nb 1.5 n\n", std::log(1.5 / 4), std::log(2.5 / 4)},
  };
  TempDir dir;
  const std::string user = dir.Write("user.txt", "z\n");
  for (const Case& c : cases) {
    const DictTrie dict(dir.Write("dict.txt", c.main_dict), user);
    EXPECT_DOUBLE_EQ(dict.LowestWeight(), c.lowest) << c.main_dict;
    ASSERT_NE(FindWord(dict, "z"), nullptr);
    EXPECT_DOUBLE_EQ(FindWord(dict, "z")->weight, c.middle) << c.main_dict;
  }
}

TEST(DictTrieTest, FieldsAreSplitOnSingleSpacesOnly) {
  TempDir dir;
  const DictTrie dict(dir.Write("dict.txt", "a 1 n\r\nb 1  \n"),
                      dir.Write("user.txt", "c \nd  \ne n\r\n"));
  ExpectEntry(dict, "a", std::log(0.5), "n\r");  // a carriage return stays in the tag
  ExpectEntry(dict, "b", std::log(0.5), "");     // two trailing spaces: an empty tag field
  ExpectEntry(dict, "c", std::log(0.5), "");     // one trailing space: still one field
  ExpectEntry(dict, "d", std::log(0.5), "");     // two: an empty tag field
  ExpectEntry(dict, "e", std::log(0.5), "n\r");
}

TEST(DictTrieTest, LaterLinesOverrideEarlierOnes) {
  TempDir dir;
  const DictTrie dict(dir.Write("dict.txt", "x 1 n\ny 1 n\nx 2 v\n"),
                      dir.Write("user.txt", "y 8 a\ny 4 b\n"));
  ExpectEntry(dict, "x", std::log(0.5), "v");  // weight_sum_ counts all three lines
  ExpectEntry(dict, "y", std::log(1.0), "b");
}

TEST(DictTrieTest, UndecodableWordsAreReportedAndLeftOut) {
  TempDir dir;
  StderrCapture capture;
  const DictTrie dict(dir.Write("dict.txt", "a 1 n\n\xF8 5 n\nb 3 v\n"),
                      dir.Write("user.txt", "c\xE4 7 n\nc\n"));
  ExpectEntry(dict, "a", std::log(0.25), "n");  // the undecodable line adds no frequency
  ExpectEntry(dict, "b", std::log(0.75), "v");
  EXPECT_EQ(FindWord(dict, "c")->tag, "");
  const auto lines = LogLines(capture.Text());
  ASSERT_EQ(lines.size(), 2u) << capture.Text();
  EXPECT_TRUE(IsLogLine(lines[0], "ERROR", "Decode \xF8 failed.")) << lines[0];
  EXPECT_TRUE(IsLogLine(lines[1], "ERROR", "Decode c\xE4 failed.")) << lines[1];
}

// A dictionary with user words (single runes among them, one above the Basic Multilingual
// Plane) and its image: read back, it answers every lookup as the parsed one does.
TEST(DictTrieTest, ImageReadsBackTheSameDictionary) {
  TempDir dir;
  const std::string main_dict =
      dir.Write("dict.txt",
                "a 1 n\n\xE4\xBD\xA0 1 r\nab 2 x\nabc 3 y\n\xF0\xA0\x80\x80"
                "b 4 z\n");
  const std::string user = dir.Write("user.txt", "u\nv 5 vn\n\xF0\xA0\x80\x81\nab t\n");
  const DictTrie parsed(main_dict, user);
  ImageWriter out;
  parsed.Save(out);
  ImageReader in(out.Bytes());
  const DictTrie read(in);
  in.ExpectEnd();
  EXPECT_EQ(read.LowestWeight(), parsed.LowestWeight());
  for (const char* word : {"a", "\xE4\xBD\xA0", "ab", "abc",
                           "\xF0\xA0\x80\x80"
                           "b",
                           "u", "v", "\xF0\xA0\x80\x81", "b", "abcd", "x"}) {
    const DictUnit* expected = FindWord(parsed, word);
    const DictUnit* got = FindWord(read, word);
    ASSERT_EQ(got == nullptr, expected == nullptr) << word;
    if (got == nullptr) continue;
    EXPECT_EQ(got->weight, expected->weight) << word;
    EXPECT_EQ(got->tag, expected->tag) << word;
  }
  for (Rune r : {Rune{'u'}, Rune{'v'}, Rune{'a'}, Rune{0x20001}, Rune{0x20000}}) {
    EXPECT_EQ(read.IsUserSingleRune(r), parsed.IsUserSingleRune(r)) << r;
  }
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString("abc\xE4\xBD\xA0u", runes));
  std::vector<Dag> expected;
  std::vector<Dag> got;
  parsed.Find(runes.begin(), runes.end(), expected, kMaxLen);
  read.Find(runes.begin(), runes.end(), got, kMaxLen);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].matches.size(), expected[i].matches.size()) << i;
    for (size_t m = 0; m < got[i].matches.size(); ++m) {
      EXPECT_EQ(got[i].matches[m].first, expected[i].matches[m].first);
      EXPECT_EQ(got[i].matches[m].second == nullptr, expected[i].matches[m].second == nullptr);
    }
  }
}

// Every prefix of an image, and an image whose trie nodes point outside the array, is refused
// with ImageError: never read past the bytes, never a trie a walk could leave.
TEST(DictTrieTest, ShortOrInconsistentImagesAreRefused) {
  TempDir dir;
  const DictTrie parsed(dir.Write("dict.txt", "a 1 n\nab 2 x\nabc 3 y\nb 1 n\n"));
  ImageWriter out;
  parsed.Save(out);
  const std::string& bytes = out.Bytes();
  for (size_t size = 0; size < bytes.size(); ++size) {
    ImageReader in(std::string_view(bytes).substr(0, size));
    EXPECT_THROW(DictTrie{in}, ImageError) << size;
  }
}

// A trie image whose nodes would let a walk leave the arrays is refused: each case writes one
// field of the first two nodes (base, check, entry; 12 bytes a node after the count).
TEST(TrieTest, ImagesWithNodesOutsideTheArraysAreRefused) {
  std::vector<DictUnit> units(3);
  const char* words[] = {"a", "ab", "b"};
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(DecodeRunesInString(words[i], units[i].word));
  }
  const Trie trie(units);
  ImageWriter out;
  trie.Save(out);
  struct Case {
    size_t offset;
    uint32_t value;
  };
  const Case cases[] = {
      {8 + 0, 0x7FFFFFFF},    // the root's base, past the array
      {8 + 0, 0x80000000},    // a negative base
      {8 + 4, 1},             // the root's check: not the root's mark
      {8 + 8, 4},             // the root's entry: no such unit
      {8 + 12 + 4, 1000000},  // the second node's parent, outside the array
  };
  for (const Case& c : cases) {
    std::string bad = out.Bytes();
    std::memcpy(bad.data() + c.offset, &c.value, sizeof(c.value));
    ImageReader in(bad);
    EXPECT_THROW((Trie{units, in}), ImageError) << c.offset << " " << c.value;
  }
  ImageReader good(out.Bytes());
  const Trie read(units, good);
  good.ExpectEnd();
}

TEST(DictTrieTest, UserPathLists) {
  TempDir dir;
  const std::string main_dict = dir.Write("dict.txt", "m 1 n\n");
  const std::string a = dir.Write("a.txt", "p a\nq 1 a\n");
  const std::string b = dir.Write("b.txt", "q b\n");
  struct Case {
    std::string paths;
    std::string q_tag;
  };
  const std::vector<Case> cases = {
      {a + ";" + b, "b"}, {a + "|" + b, "b"}, {b + ";" + a, "a"}, {a + ";", "a"}, {b, "b"},
  };
  for (const Case& c : cases) {
    const DictTrie dict(main_dict, c.paths);
    ASSERT_NE(FindWord(dict, "q"), nullptr) << c.paths;
    EXPECT_EQ(FindWord(dict, "q")->tag, c.q_tag) << c.paths;
  }
  const DictTrie no_user(main_dict);
  EXPECT_EQ(FindWord(no_user, "q"), nullptr);
}

TEST(DictTrieTest, FailedChecksStopConstruction) {
  TempDir dir;
  const std::string good = dir.Write("good.txt", "a 1 n\n");
  const std::string user = dir.Write("user.txt", "u\n");
  const std::string missing = dir.Path("missing.txt");
  struct Case {
    std::string main_dict;
    std::string user_paths;
    std::string message;
  };
  const std::vector<Case> cases = {
      {missing, "", "exp: [ifs.is_open()] false. open " + missing + " failed."},
      {dir.Write("short.txt", "b 1 n\na 1\n"), "",
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:a 1"},
      {dir.Write("blank.txt", "a 1 n\n\nb 1 n\n"), "",
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:"},
      {dir.Write("double.txt", "a  1 n\n"), "",
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:a  1 n"},
      {dir.Write("tabs.txt", "a\t1\tn\n"), "",
       "exp: [buf.size() == DICT_COLUMN_NUM] false. split result illegal, line:a\t1\tn"},
      {dir.Write("empty.txt", ""), user, "exp: [!static_node_infos_.empty()] false. "},
      {dir.Write("undecodable.txt", "\xF8 1 n\n"), "",
       "exp: [!static_node_infos_.empty()] false. "},
      {good, user + ";" + missing, "exp: [ifs.is_open()] false. open " + missing + " failed"},
      {good, ";" + user, "exp: [ifs.is_open()] false. open  failed"},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    try {
      DictTrie dict(c.main_dict, c.user_paths);
      ADD_FAILURE() << "built from " << c.main_dict << " / " << c.user_paths;
    } catch (const util::CheckFailure& e) {
      EXPECT_EQ(e.what(), c.message);
      const auto lines = LogLines(capture.Text());
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(IsLogLine(lines.back(), "FATAL", c.message)) << lines.back();
    }
  }
}

class DagTest : public ::testing::Test {
 protected:
  // Words X, XY, XYZ, Z and PQR, where P, Q, R, Y and W are not words by themselves.
  DagTest() : dict_(dir_.Write("dict.txt", "X 1 n\nXY 1 n\nXYZ 1 n\nZ 1 n\nPQR 1 n\n")) {}

  // Returns each position's matches as (end, word) pairs; "-" for no entry.
  std::vector<std::vector<std::pair<size_t, std::string>>> Matches(const std::string& sentence,
                                                                   size_t max_word_len) {
    EXPECT_TRUE(DecodeRunesInString(sentence, runes_));
    std::vector<Dag> dags;
    dict_.Find(runes_.begin(), runes_.end(), dags, max_word_len);
    EXPECT_EQ(dags.size(), runes_.size());
    std::vector<std::vector<std::pair<size_t, std::string>>> out;
    for (size_t i = 0; i < dags.size(); ++i) {
      EXPECT_EQ(dags[i].rune.rune, runes_[i].rune);
      EXPECT_EQ(dags[i].rune.byte_offset, runes_[i].byte_offset);
      out.emplace_back();
      for (const DagMatch& m : dags[i].matches) {
        std::string word = "-";
        if (m.second != nullptr) {
          word.clear();
          for (Rune r : m.second->word) word += static_cast<char>(r);
        }
        out.back().emplace_back(m.first, word);
      }
    }
    return out;
  }

  TempDir dir_;
  DictTrie dict_;
  RuneStrArray runes_;
};

TEST_F(DagTest, MatchesPerPosition) {
  using M = std::vector<std::vector<std::pair<size_t, std::string>>>;
  EXPECT_EQ(Matches("XYZW", kMaxLen),
            (M{{{0, "X"}, {1, "XY"}, {2, "XYZ"}}, {{1, "-"}}, {{2, "Z"}}, {{3, "-"}}}));
  EXPECT_EQ(Matches("XYZ", 2), (M{{{0, "X"}, {1, "XY"}}, {{1, "-"}}, {{2, "Z"}}}));
  EXPECT_EQ(Matches("XYZ", 1), (M{{{0, "X"}}, {{1, "-"}}, {{2, "Z"}}}));
  EXPECT_EQ(Matches("XY", kMaxLen), (M{{{0, "X"}, {1, "XY"}}, {{1, "-"}}}));
  // P starts a word without being one.
  EXPECT_EQ(Matches("PQRX", kMaxLen),
            (M{{{0, "-"}, {2, "PQR"}}, {{1, "-"}}, {{2, "-"}}, {{3, "X"}}}));
  EXPECT_EQ(Matches("PQ", kMaxLen), (M{{{0, "-"}}, {{1, "-"}}}));
  EXPECT_EQ(Matches("", kMaxLen), M{});
}

TEST_F(DagTest, ExactFind) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"X", true},   {"XYZ", true},   {"PQR", true}, {"P", false},
      {"PQ", false}, {"XYZW", false}, {"Y", false},  {"", false},
  };
  for (const auto& [word, found] : cases) {
    ASSERT_TRUE(DecodeRunesInString(word, runes_));
    const DictUnit* unit = dict_.Find(runes_.begin(), runes_.end());
    EXPECT_EQ(unit != nullptr, found) << "word '" << word << "'";
  }
}

TEST(TrieTest, SkipsEmptyKeysAndLaterValuesWin) {
  std::vector<DictUnit> units(3);
  DecodeRunesInString(std::string("ab"), units[0].word);
  DecodeRunesInString(std::string("ab"), units[2].word);
  const Trie trie({units[0].word, units[1].word, units[2].word}, {&units[0], &units[1], &units[2]});
  RuneStrArray runes;
  DecodeRunesInString(std::string("ab"), runes);
  EXPECT_EQ(trie.Find(runes.begin(), runes.end()), &units[2]);
  EXPECT_EQ(trie.Find(runes.begin(), runes.begin()), nullptr);
}

// Many keys over an alphabet that mixes frequent and rare characters, code points on both sides
// of 0xFFFF and repeated keys: every exact lookup and every word graph agrees with a search of
// the key list itself.
TEST(TrieTest, AgreesWithABruteForceSearch) {
  const Rune alphabet[] = {'a', 'b', 'c', 0x4E2D, 0x56FD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF, 0};
  uint32_t state = 12345;
  const auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  std::vector<DictUnit> units(3000);
  for (DictUnit& unit : units) {
    const uint32_t length = 1 + next(6);
    // Skewed towards the first letters, so that some states have many children.
    for (uint32_t i = 0; i < length; ++i) unit.word.push_back(alphabet[next(1 + next(10))]);
  }
  std::vector<RuneArray> keys;
  std::vector<const DictUnit*> values;
  for (const DictUnit& unit : units) {
    keys.push_back(unit.word);
    values.push_back(&unit);
  }
  const Trie trie(keys, values);
  // The expected entry of a word: the last unit with that word.
  const auto lookup = [&](const RuneStr* begin, const RuneStr* end) -> const DictUnit* {
    const DictUnit* found = nullptr;
    for (const DictUnit& unit : units) {
      if (unit.word.size() == static_cast<size_t>(end - begin) &&
          std::equal(unit.word.begin(), unit.word.end(), begin,
                     [](Rune r, const RuneStr& s) { return r == s.rune; })) {
        found = &unit;
      }
    }
    return found;
  };
  for (int sentence = 0; sentence < 40; ++sentence) {
    std::vector<RuneStr> runes(1 + next(12));
    for (RuneStr& r : runes) r.rune = alphabet[next(1 + next(10))];
    const RuneStr* begin = runes.data();
    const RuneStr* end = begin + runes.size();
    std::vector<Dag> dags;
    trie.Find(begin, end, dags, 4);
    ASSERT_EQ(dags.size(), runes.size());
    for (size_t i = 0; i < runes.size(); ++i) {
      std::vector<std::pair<size_t, const DictUnit*>> expected{
          {i, lookup(begin + i, begin + i + 1)}};
      for (size_t j = i + 1; j < runes.size() && j - i < 4; ++j) {
        if (const DictUnit* unit = lookup(begin + i, begin + j + 1)) expected.emplace_back(j, unit);
      }
      std::vector<std::pair<size_t, const DictUnit*>> actual;
      for (const DagMatch& m : dags[i].matches) actual.emplace_back(m.first, m.second);
      EXPECT_EQ(actual, expected) << "sentence " << sentence << " position " << i;
      for (size_t j = i; j <= runes.size(); ++j) {
        EXPECT_EQ(trie.Find(begin + i, begin + j), i == j ? nullptr : lookup(begin + i, begin + j));
      }
    }
  }
}

}  // namespace
}  // namespace vevu::segment
