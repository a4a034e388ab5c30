// HMM segmentation: the ASCII rules, Viterbi labelling with its tie-breaks and MIN_DOUBLE floor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/segment/hmm_segment.h"
#include "tests/cpp/jieba_fixtures.h"
#include "tests/cpp/stderr_capture.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::segment {
namespace {

using testing::IsLogLine;
using testing::LogLines;
using testing::StderrCapture;
using testing::TempDir;
using Strings = std::vector<std::string>;

constexpr size_t B = HMMModel::B;
constexpr size_t E = HMMModel::E;
constexpr size_t S = HMMModel::S;

class HMMSegmentTest : public ::testing::Test {
 protected:
  HMMSegmentTest() : model_(dir_.Write("hmm.utf8", testing::TinyHmmModel())), segment_(&model_) {}

  Strings Cut(const std::string& sentence) const {
    Strings words;
    segment_.Cut(sentence, words);
    return words;
  }

  TempDir dir_;
  HMMModel model_;
  HMMSegment segment_;
};

// Returns the Viterbi states of `text` under `segment`.
std::vector<size_t> States(const HMMSegment& segment, const std::string& text) {
  RuneStrArray runes;
  EXPECT_TRUE(DecodeRunesInString(text, runes));
  std::vector<size_t> status{99};  // replaced, not appended to
  segment.Viterbi(runes.begin(), runes.end(), status);
  return status;
}

TEST_F(HMMSegmentTest, AsciiRules) {
  const struct {
    std::string text;
    Strings words;
  } cases[] = {
      {"", {}},
      {"abc3.14", {"abc3", ".", "14"}},
      {"abc123", {"abc123"}},
      {"123abc", {"123", "abc"}},
      {"abc12", {"abc12"}},
      {"12abc", {"12", "abc"}},
      {"3.14", {"3.14"}},
      {"3.14.15", {"3.14.15"}},
      {"2.", {"2."}},
      {".5", {".", "5"}},
      {"x1.2", {"x1", ".", "2"}},
      {"hello world", {"hello", " ", "world"}},
      {"a b", {"a", " ", "b"}},
      {"A-Z_9", {"A", "-", "Z", "_", "9"}},
      {"\x01\x7F!", {"\x01", "\x7F", "!"}},
      {"a\t\nb", {"a", "\t", "\n", "b"}},
      {"a你b", {"a", "你", "b"}},
      {"ＡＢ1", {"Ａ", "Ｂ", "1"}},  // full-width letters are not ASCII: labelled by Viterbi
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.text), c.words) << "input: " << c.text;
}

TEST_F(HMMSegmentTest, ViterbiWords) {
  const struct {
    std::string text;
    Strings words;
  } cases[] = {
      {"中国", {"中国"}},
      {"你好的", {"你好", "的"}},
      {"中华国", {"中华国"}},
      {"的的", {"的", "的"}},
      {"甲乙丙", {"甲", "乙", "丙"}},  // no table lists them
      // From the first unlisted character on every character is a word; the one before it
      // closes its word.
      {"中华甲", {"中", "华", "甲"}},
      {"中国甲中国", {"中国", "甲", "中", "国"}},
      {"x中国y", {"x", "中国", "y"}},
      {"中国，你好。", {"中国", "，", "你好", "。"}},
      {"中国 你好", {"中国", " ", "你好"}},
  };
  for (const auto& c : cases) testing::ExpectTilingCut(c.text, Cut(c.text), c.words);
}

TEST_F(HMMSegmentTest, ViterbiStatesFallToEBelowTheFloor) {
  EXPECT_EQ(States(segment_, "你好的"), (std::vector<size_t>{B, E, S}));
  EXPECT_EQ(States(segment_, "中华甲"), (std::vector<size_t>{E, E, E}));
  EXPECT_EQ(States(segment_, "中"), (std::vector<size_t>{S}));
}

// With a positive log-probability in the model, a path through a transition of -3.14e100 can
// still be the best: here the emission of 乙 in E outweighs it, so 甲 is S and 乙 is E (reached
// from S), where leaving such transitions out would give E, E.
TEST(HMMSegmentPositiveModelTest, ImpossibleTransitionsStayCandidates) {
  TempDir dir;
  const std::string impossible = "-3.14e+100 -3.14e+100 -3.14e+100 -3.14e+100\n";
  const HMMModel model(dir.Write("hmm.utf8", "-3.14e+100 -3.14e+100 -3.14e+100 0\n" + impossible +
                                                 impossible + impossible + impossible +
                                                 "\u7532:-1\n\u4E59:7e100\n\u7532:-1\n\u7532:0\n"));
  const HMMSegment segment(&model);
  EXPECT_EQ(States(segment, "\u7532\u4E59"), (std::vector<size_t>{S, E}));
}

TEST_F(HMMSegmentTest, WordPositions) {
  std::vector<Word> words{Word("stale", 9, 9, 9)};
  segment_.Cut("ab 你好", words);
  ASSERT_EQ(words.size(), 3u);
  const struct {
    std::string text;
    uint32_t byte_offset, rune_offset, rune_length;
  } expected[] = {{"ab", 0, 0, 2}, {" ", 2, 2, 1}, {"你好", 3, 3, 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(words[i].text, expected[i].text);
    EXPECT_EQ(words[i].byte_offset, expected[i].byte_offset) << i;
    EXPECT_EQ(words[i].rune_offset, expected[i].rune_offset) << i;
    EXPECT_EQ(words[i].rune_length, expected[i].rune_length) << i;
  }
}

TEST_F(HMMSegmentTest, UndecodableSentenceGivesNoWordsAndOneErrorLine) {
  StderrCapture capture;
  EXPECT_EQ(Cut("ab\xE4\xBD"), Strings{});
  const Strings lines = LogLines(capture.Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "ERROR", "decode failed. ")) << lines[0];
}

TEST_F(HMMSegmentTest, RangeCutAppends) {
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(std::string("ab你好"), runes));
  std::vector<WordRange> ranges{WordRange(runes.begin(), runes.begin())};
  segment_.Cut(runes.begin(), runes.begin(), ranges);  // empty range: nothing
  segment_.Cut(runes.begin(), runes.end(), ranges);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1].left, runes.begin());
  EXPECT_EQ(ranges[1].right, runes.begin() + 1);
  EXPECT_EQ(ranges[2].left, runes.begin() + 2);
  EXPECT_EQ(ranges[2].right, runes.begin() + 3);
}

// Models built to expose one tie-break each: 甲 may start in B or E with equal weight and 乙 only
// stands alone (S), reached from B and from E at equal cost.
std::string TieModel(const std::string& start) {
  return start +
         "\n"
         "-3.14e+100 -3.14e+100 -3.14e+100 -1\n"
         "-3.14e+100 -3.14e+100 -3.14e+100 -1\n"
         "-3.14e+100 -3.14e+100 -3.14e+100 -3.14e+100\n"
         "-3.14e+100 -3.14e+100 -3.14e+100 -3.14e+100\n"
         "甲:-1\n甲:-1\n丙:-1\n甲:-1,乙:-1\n";
}

TEST(HMMSegmentTieTest, EqualPredecessorsKeepTheFirstAndEqualEndsChooseE) {
  TempDir dir;
  // B and E tie at 甲, both reach S at 乙 with -4: B, the first, is kept, so 甲乙 is one word.
  HMMModel model(dir.Write("tie.utf8", TieModel("-1 -1 -3.14e+100 -1")));
  HMMSegment segment(&model);
  EXPECT_EQ(States(segment, "甲乙"), (std::vector<size_t>{B, S}));
  Strings words;
  segment.Cut("甲乙", words);
  EXPECT_EQ(words, Strings{"甲乙"});
  // A lone 甲 ends in E or S with equal weight (-2): E is chosen.
  EXPECT_EQ(States(segment, "甲"), (std::vector<size_t>{E}));
}

TEST(HMMSegmentTieTest, NotANumberAtTheEndChoosesS) {
  TempDir dir;
  HMMModel model(dir.Write("nan.utf8", TieModel("-1 nan -3.14e+100 -1")));
  HMMSegment segment(&model);
  EXPECT_EQ(States(segment, "甲"), (std::vector<size_t>{S}));
}

}  // namespace
}  // namespace vevu::segment
