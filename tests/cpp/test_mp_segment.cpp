// Separator handling (SegmentBase, PreFilter) and the maximum-probability segmenter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "native/segment/mp_segment.h"
#include "native/segment/pre_filter.h"
#include "native/segment/segment_base.h"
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

// Exposes the separator set of a segmenter that cuts nothing.
class BareSegment : public SegmentBase {
 public:
  // Always returns an empty cut; the class exists only to read the protected symbols_ set.
  void Cut(const std::string&, Strings& words) const override { words.clear(); }
  const std::unordered_set<Rune>& Symbols() const { return symbols_; }
};

TEST(SegmentBaseTest, DefaultSeparators) {
  EXPECT_EQ(std::string(SPECIAL_SEPARATORS), " \t\n\xEF\xBC\x8C\xE3\x80\x82");
  EXPECT_EQ(BareSegment().Symbols(), (std::unordered_set<Rune>{' ', '\t', '\n', 0xFF0C, 0x3002}));
  EXPECT_EQ(MAX_WORD_LENGTH, 512u);
  const double min_double = MIN_DOUBLE;
  uint64_t bits;
  // Copying the bytes through memcpy compares the exact bit pattern without a floating-point
  // comparison or an aliasing cast.
  memcpy(&bits, &min_double, sizeof(bits));
  EXPECT_EQ(bits, 0xD4CCB63B5C484765u);
}

// Each call replaces the set rather than adding to it: after "a" plus one separator, the next
// call's set has no leftover beyond what it decodes itself.
TEST(SegmentBaseTest, ResetSeparators) {
  BareSegment seg;
  {
    StderrCapture capture;
    EXPECT_TRUE(seg.ResetSeparators(""));
    EXPECT_TRUE(seg.Symbols().empty());
    EXPECT_TRUE(seg.ResetSeparators("a\xE3\x80\x82"));
    EXPECT_EQ(seg.Symbols(), (std::unordered_set<Rune>{'a', 0x3002}));
    EXPECT_EQ(capture.Text(), "");
  }
  {
    StderrCapture capture;
    EXPECT_FALSE(
        seg.ResetSeparators("ab\xE3\x80\x82"
                            "c\xE3\x80\x82"
                            "d"));
    // A duplicate stops the load with false: runes before it stay, and d after it is never added.
    EXPECT_EQ(seg.Symbols(), (std::unordered_set<Rune>{'a', 'b', 0x3002, 'c'}));
    EXPECT_EQ(capture.LineCount(), 1u);
    EXPECT_NE(capture.Text().find(" ERROR \xE3\x80\x82 already exists\n"), std::string::npos)
        << capture.Text();
  }
  {
    StderrCapture capture;
    EXPECT_FALSE(seg.ResetSeparators("a\xE3"));
    // The set is emptied even though nothing decoded, so a failed reset leaves no separators at
    // all.
    EXPECT_TRUE(seg.Symbols().empty());
    EXPECT_NE(capture.Text().find(" ERROR decode a\xE3 failed\n"), std::string::npos);
  }
}

// Each separator rune comes out as its own range and each run of other runes as one range, in
// sentence order; no range is empty.
TEST(PreFilterTest, RunsAndSeparatorsInOrder) {
  const std::unordered_set<Rune> separators = {' ', 0xFF0C};
  struct Case {
    std::string sentence;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"abc", {"abc"}},
      {"ab cd", {"ab", " ", "cd"}},
      {"  \xEF\xBC\x8C", {" ", " ", "\xEF\xBC\x8C"}},
      {" a\xE4\xBD\xA0\xEF\xBC\x8C"
       "b ",
       {" ", "a\xE4\xBD\xA0", "\xEF\xBC\x8C", "b", " "}},
  };
  for (const Case& c : cases) {
    PreFilter filter(separators, c.sentence);
    Strings pieces;
    while (filter.HasMore()) {
      const RuneRange range = filter.Next();
      ASSERT_LT(range.begin, range.end) << c.sentence;
      const size_t from = range.begin->byte_offset;
      // The range end points past its last rune, so the byte end is that rune's offset plus its
      // length: for "cd" in "ab cd", 4 + 1 = 5.
      const size_t to = (range.end - 1)->byte_offset + (range.end - 1)->byte_length;
      pieces.push_back(c.sentence.substr(from, to - from));
    }
    EXPECT_EQ(pieces, c.expected) << "sentence '" << c.sentence << "'";
    // Once exhausted, Next keeps returning an empty range instead of failing.
    const RuneRange past = filter.Next();
    EXPECT_EQ(past.begin, past.end);
  }
}

TEST(PreFilterTest, UndecodableSentenceIsEmpty) {
  StderrCapture capture;
  const std::unordered_set<Rune> separators = {' '};
  // The trailing lead byte has no continuation, so the whole sentence yields no ranges, not just
  // the decodable "ab".
  PreFilter filter(separators, "ab\xE4");
  EXPECT_FALSE(filter.HasMore());
  EXPECT_EQ(capture.LineCount(), 1u);
  EXPECT_NE(capture.Text().find(" ERROR decode failed. \n"), std::string::npos);
}

// Frequencies chosen so that XY beats X + Y, A + B beat AB, and P + QR ties with PQ + R. Q, M
// and N are not words; ZW (a user word of frequency 0) weighs negative infinity.
class MPSegmentTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so dir_ exists before dict_ writes its files and
  // dict_ exists before seg_ takes its address.
  MPSegmentTest()
      : dict_(dir_.Write("dict.txt",
                         "X 10 n\nY 10 n\nXY 30 n\nA 40 a\nB 40 b\nAB 1 ab\n"
                         "P 20 p\nPQ 20 pq\nQR 20 qr\nR 20 r\n"
                         "\xE4\xBD\xA0\xE5\xA5\xBD 20 l\n"),
              dir_.Write("user.txt", "ZW 0 zw\n")),
        seg_(&dict_) {}

  // The default limit lets words of any dictionary length win; a smaller one is passed on to the
  // segmenter.
  Strings Cut(const std::string& sentence, size_t max_word_len = MAX_WORD_LENGTH) const {
    std::vector<Word> words;
    seg_.Cut(sentence, words, max_word_len);
    Strings texts;
    GetStringsFromWords(words, texts);
    return texts;
  }

  TempDir dir_;
  DictTrie dict_;
  MPSegment seg_;
};

TEST_F(MPSegmentTest, MostProbablePath) {
  struct Case {
    std::string sentence;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"XY", {"XY"}},
      {"AB", {"A", "B"}},
      {"PQR", {"P", "QR"}},  // equal totals: the shorter word at the earliest position
      {"MN", {"M", "N"}},
      {"ZW", {"Z", "W"}},  // a word of weight -inf never wins
      {"XYAB", {"XY", "A", "B"}},
      {"  \xEF\xBC\x8C", {" ", " ", "\xEF\xBC\x8C"}},
      {"XY AB\xEF\xBC\x8CX\n", {"XY", " ", "A", "B", "\xEF\xBC\x8C", "X", "\n"}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97", {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE5\x90\x97"}},
  };
  // Both overloads are checked; the string form must replace the "stale" entry rather than append
  // to it.
  for (const Case& c : cases) {
    EXPECT_EQ(Cut(c.sentence), c.expected) << "sentence '" << c.sentence << "'";
    Strings strings = {"stale"};
    seg_.Cut(c.sentence, strings);
    EXPECT_EQ(strings, c.expected) << "sentence '" << c.sentence << "'";
  }
}

TEST_F(MPSegmentTest, MaximumWordLength) {
  // The limit counts runes: 1 allows only single-rune words, and 2 admits XY and QR, which then
  // win as in the unlimited cut.
  EXPECT_EQ(Cut("XYPQR", 1), (Strings{"X", "Y", "P", "Q", "R"}));
  EXPECT_EQ(Cut("XYPQR", 2), (Strings{"XY", "P", "QR"}));
}

TEST_F(MPSegmentTest, WordPositions) {
  const std::string sentence = "\xE4\xBD\xA0\xE5\xA5\xBD XY";
  std::vector<Word> words = {Word("stale", 1, 1, 1)};
  seg_.Cut(sentence, words);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].text, "\xE4\xBD\xA0\xE5\xA5\xBD");
  // The first word is two runes of three bytes each, so the space sits at byte 6, rune 2, and XY
  // starts at byte 7, rune 3.
  EXPECT_EQ(words[1].byte_offset, 6u);
  EXPECT_EQ(words[1].rune_offset, 2u);
  EXPECT_EQ(words[2].text, "XY");
  EXPECT_EQ(words[2].byte_offset, 7u);
  EXPECT_EQ(words[2].rune_offset, 3u);
  EXPECT_EQ(words[2].rune_length, 2u);
}

// Range cuts append: the default entry at index 0 stays, AB adds A and B, XY adds one range, and
// an empty range adds nothing, four in all.
TEST_F(MPSegmentTest, RangeCutAppends) {
  RuneStrArray runes;
  ASSERT_TRUE(DecodeRunesInString(std::string("ABXY"), runes));
  std::vector<WordRange> ranges(1);
  seg_.Cut(runes.begin(), runes.begin() + 2, ranges);
  seg_.Cut(runes.begin() + 2, runes.end(), ranges, MAX_WORD_LENGTH);
  seg_.Cut(runes.end(), runes.end(), ranges);
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0].left, nullptr);
  EXPECT_EQ(ranges[1].left, runes.begin());
  // right is the last rune of the word, not one past it, so a single-rune word has left equal to
  // right.
  EXPECT_EQ(ranges[1].right, runes.begin());
  EXPECT_EQ(ranges[2].left, runes.begin() + 1);
  EXPECT_EQ(ranges[3].left, runes.begin() + 2);
  EXPECT_EQ(ranges[3].right, runes.begin() + 3);
}

TEST_F(MPSegmentTest, InvalidUtf8TailGivesNothingAndOneErrorLine) {
  StderrCapture capture;
  // One bad trailing byte discards the whole sentence, including the decodable XY, and logs a
  // single error.
  EXPECT_EQ(Cut("XY\xE4"), Strings{});
  const auto lines = LogLines(capture.Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "ERROR", "decode failed. ")) << lines[0];
}

}  // namespace
}  // namespace vevu::segment
