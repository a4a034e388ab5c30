// Full and search segmentation: every dictionary word, and sub-words before long words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/segment/full_segment.h"
#include "native/segment/query_segment.h"
#include "tests/cpp/jieba_fixtures.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::segment {
namespace {

using testing::TempDir;
using Strings = std::vector<std::string>;

// Main dictionary text with every word at frequency 1 and tag n.
std::string DictOf(const Strings& words) {
  std::string text;
  for (const std::string& w : words) text += w + " 1 n\n";
  return text;
}

TEST(FullSegmentTest, EmitsEveryDictionaryWordAndUncoveredCharacters) {
  // X Y Z W stand for 甲 乙 丙 丁.
  const struct {
    std::string name;
    Strings dict;
    std::string text;
    Strings words;
  } cases[] = {
      {"X starts a longer word, Y is reached by XY",
       {"甲", "乙", "丙", "甲乙"},
       "甲乙丙",
       {"甲乙", "丙"}},
      {"overlapping words", {"甲", "乙", "丙", "甲乙", "乙丙"}, "甲乙丙", {"甲乙", "乙丙"}},
      {"shorter before longer", {"甲", "甲乙", "甲乙丙"}, "甲乙丙", {"甲乙", "甲乙丙"}},
      {"no character is a word", {"丁"}, "甲乙丙", {"甲", "乙", "丙"}},
      // Y has no entry and the last word before it is two characters long: Z and W stay.
      {"uncovered character after a long word", {"甲乙"}, "甲乙丙丁", {"甲乙", "丙", "丁"}},
      {"separators are words", {"甲", "乙", "丙", "甲乙"}, "甲乙 丙，", {"甲乙", " ", "丙", "，"}},
      {"empty sentence", {"甲"}, "", {}},
      {"ascii", {"ab"}, "abc", {"ab", "c"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DictTrie dict(dir.Write("dict.utf8", DictOf(c.dict)));
    FullSegment segment(&dict);
    Strings words{"stale"};
    segment.Cut(c.text, words);
    EXPECT_EQ(words, c.words);
  }
}

TEST(FullSegmentTest, WordPositions) {
  TempDir dir;
  DictTrie dict(dir.Write("dict.utf8", DictOf({"甲乙", "乙丙"})));
  FullSegment segment(&dict);
  std::vector<Word> words;
  segment.Cut("a甲乙丙", words);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2].text, "乙丙");
  EXPECT_EQ(words[2].byte_offset, 4u);
  EXPECT_EQ(words[2].rune_offset, 2u);
  EXPECT_EQ(words[2].rune_length, 2u);
}

// 共和国 has the parts 共和 and 和国; 北京大学 has 北京, 大学 and 京大学.
const char kDict[] =
    "共和 50 nz\n"
    "和国 20 n\n"
    "共和国 400 n\n"
    "北京 300 ns\n"
    "大学 300 n\n"
    "京大学 5 n\n"
    "北京大学 2000 nt\n"
    "的 800 uj\n";

class QuerySegmentTest : public testing::DictHmmSegmentTest<QuerySegment, kDict> {};

TEST_F(QuerySegmentTest, SubWordsComeBeforeTheWordTwoCharacterOnesFirst) {
  Build("");
  const struct {
    std::string text;
    bool hmm;
    Strings words;
  } cases[] = {
      {"共和国", true, {"共和", "和国", "共和国"}},
      {"北京大学", true, {"北京", "大学", "京大学", "北京大学"}},
      {"北京", true, {"北京"}},
      {"的的", true, {"的", "的"}},
      {"中国你好", true, {"中国", "你好"}},  // short words: the same as the mixed cut
      {"北京大学中国", false, {"北京", "大学", "京大学", "北京大学", "中", "国"}},
      {"北京大学中国", true, {"北京", "大学", "京大学", "北京大学", "中国"}},
      {"共和国 北京", true, {"共和", "和国", "共和国", " ", "北京"}},
      {"", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cut(c.text, c.hmm), c.words) << "input: " << c.text << " hmm " << c.hmm;
  }
}

TEST_F(QuerySegmentTest, SubWordsComeFromTheUserDictionaryToo) {
  Build("京大\n");
  EXPECT_EQ(Cut("北京大学"), (Strings{"北京", "京大", "大学", "京大学", "北京大学"}));
  Strings words;
  segment_->Cut("共和国", words);  // the virtual form: HMM on
  EXPECT_EQ(words, (Strings{"共和", "和国", "共和国"}));
}

}  // namespace
}  // namespace vevu::segment
