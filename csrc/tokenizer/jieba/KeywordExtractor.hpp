// Keyword dictionaries: the idf table with its mean and the stop-word set, each from a text file.
//
//   KeywordExtractor extractor(&dict, &model, "idf.utf8", "stop_words.utf8");
//   extractor.IdfTable().at("word");  // the idf of "word"
//   extractor.MeanIdf();              // sum of idfs / lines read
//   extractor.StopWords().count("the");
//
// Idf lines are "word idf" (one space); stop-word lines are taken whole, untrimmed.
#ifndef VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_KEYWORDEXTRACTOR_HPP_
#define VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_KEYWORDEXTRACTOR_HPP_

#include <cstddef>        // size_t
#include <fstream>        // reading the files
#include <string>         // words and paths
#include <string_view>    // lines and fields
#include <unordered_map>  // the idf table
#include <unordered_set>  // the stop-word set

#include "csrc/tokenizer/jieba/DictTrie.hpp"           // the dictionary of the segmenter
#include "csrc/tokenizer/jieba/HMMModel.hpp"           // the model of the segmenter
#include "csrc/tokenizer/jieba/MixSegment.hpp"         // its own mixed segmenter
#include "csrc/tokenizer/jieba/limonp/FileUtil.hpp"    // OpenForReading, ReadAll, ForEachLine
#include "csrc/tokenizer/jieba/limonp/Logger.hpp"      // LIMONP_LOG, LIMONP_CHECK(_OPEN)
#include "csrc/tokenizer/jieba/limonp/StringUtil.hpp"  // SplitViews, StrToDouble

namespace quarn::typing::text::jieba {

// Written only while it is built, then safe for concurrent readers. Owns its tables and its
// mixed segmenter; borrows the dictionary and model, which must outlive it. Not copyable: it
// holds a MixSegment.
class KeywordExtractor {
 public:
  // Builds the mixed segmenter over `dict_trie` and `model`, then reads `idf_path` and
  // `stop_word_path`, in that order. Throws limonp::OpenFailure, after its FATAL line, when
  // either file cannot be opened or is a folder.
  KeywordExtractor(const DictTrie* dict_trie, const HMMModel* model, const std::string& idf_path,
                   const std::string& stop_word_path)
      : segment_(dict_trie, model) {
    LoadIdfDict(idf_path);
    LoadStopWordDict(stop_word_path);
  }

  // Adds the "word idf" lines of `idfPath` to the idf table (a later line for the same word
  // wins) and sets the mean idf to the sum of the stored idfs divided by the number of lines
  // read, skipped ones included (NaN for a file without lines). Empty lines and lines of other
  // than two fields are skipped with an ERROR line.
  void LoadIdfDict(const std::string& idfPath) {
    std::ifstream ifs;
    const int open_error = limonp::OpenForReading(ifs, idfPath);
    LIMONP_CHECK_OPEN(ifs.is_open(), idfPath, open_error) << "open " << idfPath << " failed";
    const std::string content = limonp::ReadAll(ifs);
    idf_table_.reserve(idf_table_.size() + limonp::CountLines(content));
    limonp::SplitPieces<3> buf;
    std::string scratch;  // for StrToDouble
    double idf_sum = 0.0;
    size_t lineno = 0;
    limonp::ForEachLine(content, [&](std::string_view line) {
      const size_t this_line = lineno++;
      if (line.empty()) {
        LIMONP_LOG(LOG_ERROR) << "lineno: " << this_line << " empty. skipped.";
        return;
      }
      limonp::SplitViews(line, ' ', buf);
      if (buf.size() != 2) {
        LIMONP_LOG(LOG_ERROR) << "line: " << line << ", lineno: " << this_line
                              << " empty. skipped.";
        return;
      }
      const double idf = limonp::StrToDouble(buf[1], scratch);
      idf_table_[std::string(buf[0])] = idf;
      idf_sum += idf;
    });
    mean_idf_ = idf_sum / static_cast<double>(lineno);
  }

  // Adds every line of `filePath`, as read, to the stop-word set.
  void LoadStopWordDict(const std::string& filePath) {
    std::ifstream ifs;
    const int open_error = limonp::OpenForReading(ifs, filePath);
    LIMONP_CHECK_OPEN(ifs.is_open(), filePath, open_error) << "open " << filePath << " failed";
    const std::string content = limonp::ReadAll(ifs);
    limonp::ForEachLine(content, [&](std::string_view line) { stop_words_.emplace(line); });
  }

  const std::unordered_map<std::string, double>& IdfTable() const { return idf_table_; }
  double MeanIdf() const { return mean_idf_; }
  const std::unordered_set<std::string>& StopWords() const { return stop_words_; }

 private:
  MixSegment segment_;
  std::unordered_map<std::string, double> idf_table_;
  double mean_idf_ = 0.0;
  std::unordered_set<std::string> stop_words_;
};

}  // namespace quarn::typing::text::jieba

#endif  // VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_KEYWORDEXTRACTOR_HPP_
