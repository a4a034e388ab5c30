// Test helper for the segmenter: a small HMM model and log-line matching (data files go into a
// TempDir, tests/cpp/temp_dir.h).
//
//   std::string path = dir.Write("hmm.utf8", TinyHmmModel());
//   EXPECT_TRUE(IsLogLine(line, "ERROR", "emitProb illegal."));
#ifndef VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_
#define VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_

#include <fstream>    // the model's file
#include <regex>      // log-line format
#include <sstream>    // the model's text
#include <stdexcept>  // runtime_error
#include <string>     // texts
#include <vector>     // split lines

namespace vevu::testing {

// A small HMM model, tests/data/tiny_hmm.utf8 (the Python suite reads it too). B starts 中 你 人,
// M continues 华, E ends 国 好 民, S stands alone for 的 人 中; so 中国, 你好, 人民 and 中华国 are
// words, 的 is a word alone, and every other character is unlisted. Read once; throws if the
// file cannot be read.
inline const std::string& TinyHmmModel() {
  static const std::string text = [] {
    std::ifstream in(VEVU_SOURCE_DIR "/tests/data/tiny_hmm.utf8", std::ios::binary);
    if (!in) throw std::runtime_error("cannot read tests/data/tiny_hmm.utf8");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }();
  return text;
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
