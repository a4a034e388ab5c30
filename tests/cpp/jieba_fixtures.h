// Test helper for the segmenter: a small HMM model and log-line matching (data files go into a
// TempDir, tests/cpp/temp_dir.h).
//
//   std::string path = dir.Write("hmm.utf8", kTinyHmmModel);
//   EXPECT_TRUE(IsLogLine(line, "ERROR", "emitProb illegal."));
#ifndef VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_
#define VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_

#include <regex>   // log-line format
#include <string>  // texts
#include <vector>  // split lines

namespace vevu::testing {

// A small HMM model. B starts 中 你 人, M continues 华, E ends 国 好 民, S stands alone for 的 人
// 中; so 中国, 你好, 人民 and 中华国 are words, 的 is a word alone, and every other character is
// unlisted.
inline constexpr char kTinyHmmModel[] =
    "# start B E M S\n"
    "-0.26 -3.14e+100 -3.14e+100 -1.46\n"
    "# transitions from B, E, M, S\n"
    "-3.14e+100 -0.51 -0.92 -3.14e+100\n"
    "-0.59 -3.14e+100 -3.14e+100 -0.81\n"
    "-3.14e+100 -0.33 -1.26 -3.14e+100\n"
    "-0.72 -3.14e+100 -3.14e+100 -0.67\n"
    "# emissions of B, E, M, S\n"
    "\u4E2D:-2,\u4F60:-2,\u4EBA:-3\n"
    "\u56FD:-2,\u597D:-2,\u6C11:-3\n"
    "\u534E:-3\n"
    "\u7684:-1,\u4EBA:-4,\u4E2D:-6\n";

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
