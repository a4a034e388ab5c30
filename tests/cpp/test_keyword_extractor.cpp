// Keyword dictionaries: the idf table and its mean, the stop-word set, and their log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "csrc/tokenizer/jieba/KeywordExtractor.hpp"
#include "tests/cpp/jieba_fixtures.h"
#include "tests/cpp/stderr_capture.h"
#include "tests/cpp/temp_dir.h"

namespace quarn::typing::text::jieba {
namespace {

using testing::IsLogLine;
using testing::LogLines;
using testing::StderrCapture;
using testing::TempDir;
using Strings = std::vector<std::string>;
using IdfTable = std::unordered_map<std::string, double>;
using WordSet = std::unordered_set<std::string>;

class KeywordExtractorTest : public ::testing::Test {
 protected:
  std::unique_ptr<KeywordExtractor> Build(const std::string& idf, const std::string& stop) {
    return std::make_unique<KeywordExtractor>(&dict_, &model_, dir_.Write("idf.utf8", idf),
                                              dir_.Write("stop.utf8", stop));
  }

  TempDir dir_;
  DictTrie dict_{dir_.Write("dict.utf8", "甲 1 n\n")};
  HMMModel model_{dir_.Write("hmm.utf8", testing::kTinyHmmModel)};
};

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
    ASSERT_EQ(lines.size(), c.errors.size()) << capture.Text();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(IsLogLine(lines[i], "ERROR", c.errors[i])) << lines[i];
    }
  }
}

TEST_F(KeywordExtractorTest, EmptyIdfFileHasNoMean) {
  EXPECT_TRUE(std::isnan(Build("", "")->MeanIdf()));
}

TEST_F(KeywordExtractorTest, StopWordsAreWholeLinesAsRead) {
  EXPECT_EQ(Build("", "the\n\n")->StopWords(), (WordSet{"the", ""}));
  EXPECT_EQ(Build("", " a \r\nb\nb")->StopWords(), (WordSet{" a \r", "b"}));
  EXPECT_EQ(Build("", "")->StopWords(), WordSet{});
}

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
      ADD_FAILURE() << "built";
    } catch (const limonp::CheckFailure& failure) {
      const std::string message = "exp: [ifs.is_open()] false. open " + c.failed + " failed";
      EXPECT_EQ(failure.what(), message);
      const Strings lines = LogLines(capture.Text());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(IsLogLine(lines[0], "FATAL", message)) << lines[0];
    }
  }
}

}  // namespace
}  // namespace quarn::typing::text::jieba
