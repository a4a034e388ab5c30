// Part-of-speech tags: dictionary tags, the character rule, and tagging through a segmenter.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "native/segment/mp_segment.h"
#include "native/segment/pos_tagger.h"
#include "tests/cpp/jieba_fixtures.h"
#include "tests/cpp/stderr_capture.h"
#include "tests/cpp/temp_dir.h"

namespace vevu::segment {
namespace {

using testing::IsLogLine;
using testing::LogLines;
using testing::StderrCapture;
using testing::TempDir;
using Tagged = std::vector<std::pair<std::string, std::string>>;

const char kZhong[] = "\xE4\xB8\xAD";  // a Chinese character
const char kWen[] = "\xE6\x96\x87";    // another

class PosTaggerTest : public ::testing::Test {
 protected:
  // "XY" and "ab1" carry tags; "2025" is a user word without one.
  PosTaggerTest()
      : dict_(dir_.Write("dict.txt", "XY 10 nz\nab1 5 n\n"), dir_.Write("user.txt", "2025\n")),
        seg_(&dict_) {}

  TempDir dir_;
  DictTrie dict_;
  MPSegment seg_;
  PosTagger tagger_;
};

TEST_F(PosTaggerTest, LookupTag) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"XY", "nz"},
      {"ab1", "n"},   // the rule would say "eng"
      {"2025", "m"},  // empty dictionary tag: the character rule decides
      {"2024", "m"},
      {"abc", "eng"},
      {"12ab", "m"},  // the scan stops once half the characters were ASCII
      {"ab12", "eng"},
      {"7", "x"},  // one character: nothing is examined
      {"", "x"},
      {std::string(kZhong) + "1", "m"},
      {std::string(kZhong) + "a", "eng"},
      {std::string(kZhong) + kWen, "x"},
      {"1a", "m"},  // the letter comes after the scan stopped
  };
  StderrCapture capture;
  for (const auto& [word, tag] : cases) {
    EXPECT_EQ(tagger_.LookupTag(word, seg_), tag) << "word '" << word << "'";
  }
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(PosTaggerTest, UndecodableWordIsReportedAndTaggedX) {
  StderrCapture capture;
  EXPECT_EQ(tagger_.LookupTag("a\xF8", seg_), "x");
  const auto lines = LogLines(capture.Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "ERROR", "Decode failed.")) << lines[0];
}

TEST_F(PosTaggerTest, TagAppendsOnePairPerWordOfTheCut) {
  Tagged tagged;
  EXPECT_TRUE(seg_.Tag("XY 7" + std::string(kZhong), tagged));
  EXPECT_EQ(tagged, (Tagged{{"XY", "nz"}, {" ", "x"}, {"7", "x"}, {kZhong, "x"}}));

  Tagged empty;
  EXPECT_FALSE(seg_.Tag("", empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(tagger_.Tag("", tagged, seg_));  // not cleared: still holds the pairs above
  EXPECT_EQ(tagged.size(), 4u);
}

}  // namespace
}  // namespace vevu::segment
