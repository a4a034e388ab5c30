// Separator handling (SegmentBase, PreFilter) and the maximum-probability segmenter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "csrc/tokenizer/jieba/PreFilter.hpp"
#include "csrc/tokenizer/jieba/SegmentBase.hpp"
#include "tests/cpp/stderr_capture.h"

namespace quarn::typing::text::jieba {
namespace {

using testing::StderrCapture;
using Strings = std::vector<std::string>;

// Exposes the separator set of a segmenter that cuts nothing.
class BareSegment : public SegmentBase {
 public:
  void Cut(const std::string&, Strings& words) const override { words.clear(); }
  const std::unordered_set<Rune>& Symbols() const { return symbols_; }
};

TEST(SegmentBaseTest, DefaultSeparators) {
  EXPECT_EQ(std::string(SPECIAL_SEPARATORS), " \t\n\xEF\xBC\x8C\xE3\x80\x82");
  EXPECT_EQ(BareSegment().Symbols(), (std::unordered_set<Rune>{' ', '\t', '\n', 0xFF0C, 0x3002}));
  EXPECT_EQ(MAX_WORD_LENGTH, 512u);
  const double min_double = MIN_DOUBLE;
  uint64_t bits;
  memcpy(&bits, &min_double, sizeof(bits));
  EXPECT_EQ(bits, 0xD4CCB63B5C484765u);
}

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
    EXPECT_EQ(seg.Symbols(), (std::unordered_set<Rune>{'a', 'b', 0x3002, 'c'}));
    EXPECT_EQ(capture.LineCount(), 1u);
    EXPECT_NE(capture.Text().find(" ERROR \xE3\x80\x82 already exists\n"), std::string::npos)
        << capture.Text();
  }
  {
    StderrCapture capture;
    EXPECT_FALSE(seg.ResetSeparators("a\xE3"));
    EXPECT_TRUE(seg.Symbols().empty());
    EXPECT_NE(capture.Text().find(" ERROR decode a\xE3 failed\n"), std::string::npos);
  }
}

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
      const size_t to = (range.end - 1)->byte_offset + (range.end - 1)->byte_length;
      pieces.push_back(c.sentence.substr(from, to - from));
    }
    EXPECT_EQ(pieces, c.expected) << "sentence '" << c.sentence << "'";
    const RuneRange past = filter.Next();
    EXPECT_EQ(past.begin, past.end);
  }
}

TEST(PreFilterTest, UndecodableSentenceIsEmpty) {
  StderrCapture capture;
  const std::unordered_set<Rune> separators = {' '};
  PreFilter filter(separators, "ab\xE4");
  EXPECT_FALSE(filter.HasMore());
  EXPECT_EQ(capture.LineCount(), 1u);
  EXPECT_NE(capture.Text().find(" ERROR decode failed. \n"), std::string::npos);
}

}  // namespace
}  // namespace quarn::typing::text::jieba
