// Replays the committed fuzz corpora (seeds and minimised findings under fuzz/corpus/<target>/)
// through the properties of fuzz/*_checks.h, so that every input a fuzzer was seeded with or
// once failed on keeps passing in the ordinary, sanitizer and leak-checked runs of the suite.
#include <gtest/gtest.h>

#include <algorithm>   // std::sort
#include <exception>   // std::exception
#include <filesystem>  // listing the corpus folders
#include <fstream>     // reading inputs
#include <functional>  // the check of a target
#include <iterator>    // std::istreambuf_iterator
#include <string>
#include <vector>

#include "fuzz/bm25_checks.h"
#include "fuzz/cut_checks.h"
#include "fuzz/loader_checks.h"
#include "fuzz/support.h"
#include "fuzz/texts_checks.h"

namespace vevu::fuzzing {
namespace {

namespace fs = std::filesystem;

// The project root as the build knows it (__FILE__ is relative to it, so it cannot tell).
fs::path ProjectRoot() { return fs::path(VEVU_SOURCE_DIR); }

std::vector<fs::path> CorpusFiles(const std::string& target) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(ProjectRoot() / "fuzz" / "corpus" / target)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `check` on every file of the target's corpus; a broken property or an exception that
// the check does not allow fails with the file's name.
void Replay(const std::string& target, const std::function<void(const std::string&)>& check) {
  const std::vector<fs::path> files = CorpusFiles(target);
  ASSERT_FALSE(files.empty()) << "no corpus for " << target;
  for (const fs::path& file : files) {
    const std::string input = Read(file);
    std::string failure;
    {
      QuietStderr quiet;
      try {
        check(input);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    EXPECT_EQ(failure, "") << target << "/" << file.filename().string();
  }
}

TEST(FuzzCorpus, Bm25Load) {
  TempDir dir;
  Replay("bm25_load", [&](const std::string& input) { CheckBm25Load(input, dir); });
}

TEST(FuzzCorpus, Cut) {
  Replay("cut", [](const std::string& input) {
    CheckCut(SmallJieba(), input);
    CheckCutInChunks(SmallJieba(), input);
  });
}

TEST(FuzzCorpus, Texts) {
  Replay("texts", [](const std::string& input) { CheckTexts(SmallJieba(), input); });
}

TEST(FuzzCorpus, StrToDouble) { Replay("str_to_double", CheckStrToDouble); }

TEST(FuzzCorpus, Loaders) {
  TempDir dir;
  const struct {
    const char* target;
    DataFile file;
  } targets[] = {{"loader_dict", DataFile::kDict},
                 {"loader_user_dict", DataFile::kUserDict},
                 {"loader_hmm_model", DataFile::kHmmModel},
                 {"loader_idf", DataFile::kIdf},
                 {"loader_stop_words", DataFile::kStopWords}};
  for (const auto& target : targets) {
    Replay(target.target, [&](const std::string& input) { CheckLoader(target.file, input, dir); });
  }
}

}  // namespace
}  // namespace vevu::fuzzing
