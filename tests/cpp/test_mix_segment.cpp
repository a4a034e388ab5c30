// Mixed segmentation: dictionary words kept, single-character runs re-cut by the HMM, tagging.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "native/segment/mix_segment.h"
#include "tests/cpp/jieba_fixtures.h"
#include "tests/cpp/stderr_capture.h"

namespace vevu::segment {
namespace {

using testing::IsLogLine;
using testing::LogLines;
using testing::StderrCapture;
using Strings = std::vector<std::string>;

// 北京大学 outweighs 北京 + 大学; 国 is a one-character word of the main dictionary only.
const char kDict[] =
    "北京 300 ns\n"
    "大学 300 n\n"
    "北京大学 2000 nt\n"
    "共和国 400 n\n"
    "我 500 r\n"
    "国 10 n\n"
    "的 800 uj\n";

class MixSegmentTest : public testing::DictHmmSegmentTest<MixSegment, kDict> {};

TEST_F(MixSegmentTest, DictionaryWordsStayAndSingleCharacterRunsAreRecut) {
  Build("");
  const struct {
    std::string text;
    Strings words;
  } cases[] = {
      {"", {}},
      {"北京大学", {"北京大学"}},
      {"北京大学共和国", {"北京大学", "共和国"}},
      // 中国 and 你好 are not in the dictionary: the HMM finds them; 国 is only a main word.
      {"中国你好", {"中国", "你好"}},
      {"北京中国", {"北京", "中国"}},
      // 我 is unlisted in the model: from it on, every character of the run is a word.
      {"我的中国", {"我", "的", "中", "国"}},
      {"北京大学中华国的", {"北京大学", "中华国", "的"}},
      {"abc123 x", {"abc123", " ", "x"}},
      {"abc3.14北京", {"abc3", ".", "14", "北京"}},
      {"  ，", {" ", " ", "，"}},
      {"中国。你好\n", {"中国", "。", "你好", "\n"}},
      {"甲乙丙", {"甲", "乙", "丙"}},
  };
  for (const auto& c : cases) testing::ExpectTilingCut(c.text, Cut(c.text), c.words);
}

TEST_F(MixSegmentTest, WithoutHmmItIsTheDictionaryCut) {
  Build("");
  MPSegment mp(dict_.get());
  for (const std::string text : {"中国你好", "北京大学中华国的", "abc123 x", "我的中国", ""}) {
    std::vector<Word> expected;
    mp.Cut(text, expected);
    Strings expected_texts;
    GetStringsFromWords(expected, expected_texts);
    EXPECT_EQ(Cut(text, false), expected_texts) << "input: " << text;
  }
  EXPECT_EQ(Cut("中国你好", false), (Strings{"中", "国", "你", "好"}));
}

TEST_F(MixSegmentTest, UserSingleCharacterWordSplitsTheRun) {
  Build("国\n");
  // The HMM cuts 中 and 你好 separately; 国 stays a word of its own.
  EXPECT_EQ(Cut("中国你好"), (Strings{"中", "国", "你好"}));
  EXPECT_EQ(Cut("国国"), (Strings{"国", "国"}));
  Build("北\n");  // a user word that never stands alone in the dictionary cut changes nothing
  EXPECT_EQ(Cut("北京大学中国"), (Strings{"北京大学", "中国"}));
}

TEST_F(MixSegmentTest, SentenceFormsAndPositions) {
  Build("");
  Strings words{"stale"};
  segment_->Cut("我的 abc", words);  // the virtual form: HMM on
  EXPECT_EQ(words, (Strings{"我", "的", " ", "abc"}));

  std::vector<Word> positioned;
  segment_->Cut("的中国", positioned, true);
  ASSERT_EQ(positioned.size(), 2u);
  EXPECT_EQ(positioned[1].text, "中国");
  EXPECT_EQ(positioned[1].byte_offset, 3u);
  EXPECT_EQ(positioned[1].rune_offset, 1u);
  EXPECT_EQ(positioned[1].rune_length, 2u);
}

TEST_F(MixSegmentTest, UndecodableSentenceGivesNoWordsAndOneErrorLine) {
  Build("");
  StderrCapture capture;
  EXPECT_EQ(Cut("北京\xF8"), Strings{});
  const Strings lines = LogLines(capture.Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "ERROR", "decode failed. ")) << lines[0];
}

TEST_F(MixSegmentTest, TagsFromTheDictionaryOrTheCharacters) {
  Build("中国\n");  // a user word without a tag falls through to the character rule
  std::vector<std::pair<std::string, std::string>> tagged{{"kept", "k"}};
  EXPECT_TRUE(segment_->Tag("北京大学 2024 abc 中国你好", tagged));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"kept", "k"},  {"北京大学", "nt"}, {" ", "x"},    {"2024", "m"}, {" ", "x"},
      {"abc", "eng"}, {" ", "x"},         {"中国", "x"}, {"你好", "x"},
  };
  EXPECT_EQ(tagged, expected);
  EXPECT_EQ(segment_->GetDictTrie(), dict_.get());

  std::vector<std::pair<std::string, std::string>> none;
  EXPECT_FALSE(segment_->Tag("", none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vevu::segment
