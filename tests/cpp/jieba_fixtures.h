// Test helper for the segmenter: a small HMM model, the fixture of a segmenter made from a
// dictionary and that model, and log-line matching (data files go into a TempDir,
// tests/cpp/temp_dir.h).
//
//   std::string path = dir.Write("hmm.utf8", TinyHmmModel());
//   class MixSegmentTest : public DictHmmSegmentTest<segment::MixSegment, kDict> {};
//   ExpectTilingCut(text, Cut(text), {"中国", "你好"});
//   EXPECT_TRUE(IsLogLine(line, "ERROR", "emitProb illegal."));
#ifndef VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_
#define VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_

#include <gtest/gtest.h>

#include <fstream>    // the model's file
#include <memory>     // the dictionary and segmenter, rebuilt per test
#include <regex>      // log-line format
#include <sstream>    // the model's text
#include <stdexcept>  // runtime_error
#include <string>     // texts
#include <vector>     // split lines

#include "native/segment/dict_trie.h"
#include "native/segment/hmm_model.h"
#include "native/segment/unicode.h"  // Word, GetStringsFromWords
#include "tests/cpp/temp_dir.h"

namespace vevu::testing {

// A small HMM model, tests/data/tiny_hmm.utf8 (the Python suite reads it too). B starts 中 你 人,
// M continues 华, E ends 国 好 民, S stands alone for 的 人 中; so 中国, 你好, 人民 and 中华国 are
// words, 的 is a word alone, and every other character is unlisted. Read once; throws if the
// file cannot be read.
inline const std::string& TinyHmmModel() {
  static const std::string kText = [] {
    std::ifstream in(VEVU_SOURCE_DIR "/tests/data/tiny_hmm.utf8", std::ios::binary);
    if (!in) throw std::runtime_error("cannot read tests/data/tiny_hmm.utf8");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }();
  return kText;
}

// A segmenter of type Segment (made from a dictionary and an HMM model: MixSegment,
// QuerySegment) over the test's dictionary text `kDict`, a user dictionary that Build names and
// the tiny HMM model, their files in a fresh TempDir.
template <class Segment, const char* kDict>
class DictHmmSegmentTest : public ::testing::Test {
 protected:
  // Builds the segmenter with the user dictionary text `user` (none when empty).
  void Build(const std::string& user) {
    segment_.reset();
    dict_ = std::make_unique<segment::DictTrie>(dir_.Write("dict.utf8", kDict),
                                                user.empty() ? "" : dir_.Write("user.utf8", user));
    segment_ = std::make_unique<Segment>(dict_.get(), &model_);
  }

  // The words of the cut of `sentence`, with or without the HMM.
  std::vector<std::string> Cut(const std::string& sentence, bool hmm = true) const {
    std::vector<segment::Word> words;
    segment_->Cut(sentence, words, hmm);
    std::vector<std::string> texts;
    segment::GetStringsFromWords(words, texts);
    return texts;
  }

  TempDir dir_;
  segment::HMMModel model_{dir_.Write("hmm.utf8", TinyHmmModel())};
  std::unique_ptr<segment::DictTrie> dict_;
  std::unique_ptr<Segment> segment_;
};

// Expects `words`, the cut of `text`, to be `expected` and to tile the text: joined, they are it.
inline void ExpectTilingCut(const std::string& text, const std::vector<std::string>& words,
                            const std::vector<std::string>& expected) {
  EXPECT_EQ(words, expected) << "input: " << text;
  std::string joined;
  for (const std::string& word : words) joined += word;
  EXPECT_EQ(joined, text);
}

// Splits captured standard error into its lines (without their line feeds).
inline std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1) {
    lines.push_back(text.substr(start, pos - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Returns true when `line` is an engine log line "YYYY-MM-DD HH:MM:SS <file>:<n> <level> " followed
// by exactly `message`.
inline bool IsLogLine(const std::string& line, const std::string& level,
                      const std::string& message) {
  static const std::regex kHead(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+\.h:\d+ ([A-Z]+) )");
  std::smatch head;
  if (!std::regex_search(line, head, kHead) || head[1] != level) return false;
  return line.substr(head.length(0)) == message;
}

}  // namespace vevu::testing

#endif  // VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_
