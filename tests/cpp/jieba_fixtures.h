// Test helper for the segmenter: a temporary folder of data files and log-line matching.
//
//   TempDir dir;
//   std::string path = dir.Write("hmm.utf8", kSomeModelText);
//   EXPECT_TRUE(IsLogLine(line, "ERROR", "emitProb illegal."));
#ifndef VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_
#define VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_

#include <cstdlib>     // mkdtemp, getenv
#include <filesystem>  // removing the folder
#include <fstream>     // writing fixture files
#include <regex>       // log-line format
#include <stdexcept>   // std::runtime_error when no folder can be made
#include <string>      // paths and texts
#include <vector>      // split lines

namespace quarn::typing::text::testing {

// Not safe for concurrent use. Owns a fresh folder under $TMPDIR (or /tmp), removed with all its
// files on destruction; copying would remove it twice.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vevu-jieba-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Returns the path of `name` inside the folder, whether or not it exists.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` byte for byte to `name` inside the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
  }

 private:
  std::string path_;
};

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
  static const std::regex kHead(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+\.hpp:\d+ ([A-Z]+) )");
  std::smatch head;
  if (!std::regex_search(line, head, kHead) || head[1] != level) return false;
  return line.substr(head.length(0)) == message;
}

}  // namespace quarn::typing::text::testing

#endif  // VEVUVUVIRIV_TESTS_CPP_JIEBA_FIXTURES_H_
