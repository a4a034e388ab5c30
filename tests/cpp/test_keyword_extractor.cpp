// Keyword dictionaries: the idf table and its mean, the stop-word set, and their log lines; and
// keyword extraction by TF-IDF.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "native/segment/keyword_extractor.h"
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
using IdfTable = std::unordered_map<std::string, double>;
using WordSet = std::unordered_set<std::string>;

// Each Build writes the idf and stop-word text under fixed names in the fixture's directory and
// passes pointers to dict_ and model_, so the returned extractor must not outlive this fixture.
class KeywordExtractorTest : public ::testing::Test {
 protected:
  std::unique_ptr<KeywordExtractor> Build(const std::string& idf, const std::string& stop) {
    return std::make_unique<KeywordExtractor>(&dict_, &model_, dir_.Write("idf.utf8", idf),
                                              dir_.Write("stop.utf8", stop));
  }

  // dir_ is declared before dict_ and model_, so it is constructed first and already exists when
  // their initializers call Write; moving it below them would break construction.
  TempDir dir_;
  DictTrie dict_{dir_.Write("dict.utf8", "甲 1 n\n")};
  HMMModel model_{dir_.Write("hmm.utf8", testing::TinyHmmModel())};
};

// The mean divides the sum of read values by every line, skipped ones included: "a 2", "", "b 4"
// give 6 / 3 = 2.0, "a 1 2", "b 3" give 3 / 2 = 1.5, and a repeated key adds both values (1 + 5
// over 2 lines = 3.0) while the table keeps the later one. Line numbers in messages count from 0.
TEST_F(KeywordExtractorTest, IdfTableAndMeanCountSkippedLines) {
  const struct {
    std::string name;
    std::string idf;
    IdfTable table;
    double mean;
    Strings errors;
  } cases[] = {
      {"empty line", "a 2\n\nb 4\n", {{"a", 2}, {"b", 4}}, 2.0, {"lineno: 1 empty. skipped."}},
      {"three fields", "a 1 2\nb 3\n", {{"b", 3}}, 1.5, {"line: a 1 2, lineno: 0 empty. skipped."}},
      {"one field", "x 1\nword\n", {{"x", 1}}, 0.5, {"line: word, lineno: 1 empty. skipped."}},
      {"later value wins, both summed", "a 1\na 5\n", {{"a", 5}}, 3.0, {}},
      {"not a number reads 0", "a abc\nb 2.5e0x\n", {{"a", 0}, {"b", 2.5}}, 1.25, {}},
      {"no final line feed, CR-LF", "a 2\r\nb 4", {{"a", 2}, {"b", 4}}, 3.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    const auto extractor = Build(c.idf, "");
    EXPECT_EQ(extractor->IdfTable(), c.table);
    EXPECT_DOUBLE_EQ(extractor->MeanIdf(), c.mean);
    const Strings lines = LogLines(capture.Text());
    // The count is asserted first so the indexed loop below cannot read past c.errors.
    ASSERT_EQ(lines.size(), c.errors.size()) << capture.Text();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(IsLogLine(lines[i], "ERROR", c.errors[i])) << lines[i];
    }
  }
}

TEST_F(KeywordExtractorTest, EmptyIdfFileHasNoMean) {
  // With no lines there is no mean, only NaN, which equality checks cannot match since NaN never
  // equals itself.
  EXPECT_TRUE(std::isnan(Build("", "")->MeanIdf()));
}

TEST_F(KeywordExtractorTest, StopWordsAreWholeLinesAsRead) {
  // Each line is taken whole: an empty line adds "", spaces and a CR stay in " a \r", the repeated
  // b collapses in the set, and an empty file adds nothing.
  EXPECT_EQ(Build("", "the\n\n")->StopWords(), (WordSet{"the", ""}));
  EXPECT_EQ(Build("", " a \r\nb\nb")->StopWords(), (WordSet{" a \r", "b"}));
  EXPECT_EQ(Build("", "")->StopWords(), WordSet{});
}

// A file that cannot be opened, including an empty path, throws util::CheckFailure whose what()
// matches the single FATAL line word for word.
TEST_F(KeywordExtractorTest, UnopenableFilesStopWithTheirPath) {
  const std::string idf = dir_.Write("idf.utf8", "a 1\n");
  const std::string stop = dir_.Write("stop.utf8", "the\n");
  const std::string absent = dir_.Path("absent.utf8");
  const struct {
    std::string idf;
    std::string stop;
    std::string failed;  // the path in the message
  } cases[] = {{absent, stop, absent}, {idf, absent, absent}, {"", stop, ""}, {idf, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idf + " / " + c.stop);
    StderrCapture capture;
    try {
      KeywordExtractor extractor(&dict_, &model_, c.idf, c.stop);
      // Reaching this line means construction did not throw, which fails the case.
      ADD_FAILURE() << "built";
    } catch (const util::CheckFailure& failure) {
      const std::string message = "exp: [ifs.is_open()] false. open " + c.failed + " failed";
      EXPECT_EQ(failure.what(), message);
      const Strings lines = LogLines(capture.Text());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(IsLogLine(lines[0], "FATAL", message)) << lines[0];
    }
  }
}

TEST(IsKeywordRuneTest, LettersAndIdeographsCountDigitsPunctuationAndSymbolsDoNot) {
  const std::pair<Rune, bool> cases[] = {
      {'a', true},    {'Z', true},     {'0', false},    {'-', false},     {' ', false},
      {0xA0, false},  {0xBF, false},   {0xC0, true},    {0xD7, false},    {0xE9, true},
      {0x4E2D, true}, {0x2014, false}, {0x2026, false}, {0x3001, false},  {0x3002, false},
      {0x3005, true}, {0x3007, true},  {0x300A, false}, {0xFF01, false},  {0xFF10, false},
      {0xFF21, true}, {0xFF41, true},  {0xFF5B, false}, {0x1F600, false}, {0x20000, true},
  };
  for (const auto& [rune, expected] : cases) {
    // Printing in hex makes a failing code point match the table above.
    EXPECT_EQ(detail::IsKeywordRune(rune), expected) << std::hex << rune;
  }
}

TEST_F(KeywordExtractorTest, ExtractWeighsCountByIdfOrTheMean) {
  // The mean idf is (2 + 4) / 2 = 3. Candidates: abc abc ab zz (de is a stop word, 42 digits
  // only, x one character), so abc weighs 2/4 * 2, zz 1/4 * 4 and ab, missing, 1/4 * 3.
  const auto extractor = Build("abc 2\nzz 4\n", "de\n");
  const std::string text = "abc de abc 42 x ab zz";
  // A limit of 10 exceeds the three distinct candidates, so all come back.
  const auto keywords = extractor->Extract(text, 10);
  const std::vector<std::pair<std::string, double>> expected = {
      {"abc", 1.0}, {"zz", 1.0}, {"ab", 0.75}};  // equal weights in text order
  ASSERT_EQ(keywords.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(keywords[i].word, expected[i].first);
    EXPECT_DOUBLE_EQ(keywords[i].weight, expected[i].second);
  }
  // The limit caps the result: two of the three keywords.
  EXPECT_EQ(extractor->Extract(text, 2).size(), 2u);
  // A zero limit and an empty text both give no keywords.
  EXPECT_TRUE(extractor->Extract(text, 0).empty());
  EXPECT_TRUE(extractor->Extract("", 10).empty());
}

}  // namespace
}  // namespace vevu::segment
