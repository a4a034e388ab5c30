// Keyword dictionaries and extraction: the idf table with its mean and the stop-word set, each
// from a text file, and the keywords of a text by TF-IDF.
//
//   KeywordExtractor extractor(&dict, &model, "idf.utf8", "stop_words.utf8");
//   extractor.IdfTable().at("word");  // the idf of "word"
//   extractor.MeanIdf();              // sum of idfs / lines read
//   extractor.StopWords().count("the");
//   extractor.Extract("text", 5);     // up to 5 {word, weight}, heaviest first
//
// Idf lines are "word idf" (one space); stop-word lines are taken whole, untrimmed.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_KEYWORD_EXTRACTOR_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_KEYWORD_EXTRACTOR_H_

#include <algorithm>      // std::stable_sort, std::any_of
#include <cmath>          // std::isnan
#include <cstddef>        // size_t
#include <cstdint>        // uint64_t: counts of a data image
#include <cstring>        // std::memcpy: idf image values
#include <fstream>        // reading the files
#include <limits>         // infinity, the rank of a NaN weight
#include <mutex>          // std::call_once: the idf table of an image, built at first use
#include <string>         // words and paths
#include <string_view>    // lines and fields
#include <unordered_map>  // the idf table
#include <unordered_set>  // the stop-word set
#include <utility>        // std::pair
#include <vector>         // word lists, keywords

#include "native/segment/data_image.h"   // ImageReader, ImageWriter: the tables saved and read back
#include "native/segment/dict_trie.h"    // the dictionary of the segmenter
#include "native/segment/hmm_model.h"    // the model of the segmenter
#include "native/segment/mix_segment.h"  // its own mixed segmenter
#include "native/segment/unicode.h"      // Word, decoding
#include "native/util/file_util.h"       // OpenForReading, ReadAll, ForEachLine
#include "native/util/logger.h"          // LIMONP_LOG, LIMONP_CHECK(_OPEN)
#include "native/util/string_util.h"     // SplitViews, StrToDouble

namespace vevu::segment {

// A keyword of a text and its TF-IDF weight.
struct Keyword {
  std::string word;
  double weight;
};

namespace detail {

// Returns true for a character that makes a word worth weighing as a keyword: a letter or an
// ideograph. False for ASCII other than letters (digits, punctuation, white space, controls),
// and for the digits, punctuation and symbols of the blocks CJK text mixes in: Latin-1
// punctuation and signs, general punctuation, arrows, mathematical and technical symbols, box
// drawing, shapes and dingbats, CJK symbols and punctuation (not the iteration marks and the
// ideographic zero), vertical, compatibility and small forms, fullwidth digits and punctuation,
// and pictographs (emoji).
inline bool IsKeywordRune(Rune rune) {
  if (rune < 0x80) return (rune | 0x20) >= 'a' && (rune | 0x20) <= 'z';
  static constexpr std::pair<Rune, Rune> kNonWordBlocks[] = {
      {0x80, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},     {0x2000, 0x206F},  {0x2190, 0x23FF},
      {0x2500, 0x27BF}, {0x3000, 0x3004}, {0x3008, 0x303F}, {0xFE10, 0xFE1F},  {0xFE30, 0xFE6F},
      {0xFF00, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0x1F000, 0x1FAFF}};
  for (const auto& [first, last] : kNonWordBlocks) {
    if (rune >= first && rune <= last) return false;
  }
  return true;
}

}  // namespace detail

// Written only while it is built, then safe for concurrent readers (the idf table of an image is
// built once, by the first reader that needs it). Owns its tables and its
// mixed segmenter; borrows the dictionary and model, which must outlive it.
class KeywordExtractor {
 public:
  // Builds the mixed segmenter over `dict_trie` and `model`, then reads `idf_path` and
  // `stop_word_path`, in that order. Throws util::OpenFailure, after its FATAL line, when
  // either file cannot be opened or is a folder.
  KeywordExtractor(const DictTrie* dict_trie, const HMMModel* model, const std::string& idf_path,
                   const std::string& stop_word_path)
      : segment_(dict_trie, model) {
    LoadIdfDict(idf_path);
    LoadStopWordDict(stop_word_path);
  }

  // The keyword dictionaries read back from what Save wrote, over `dict_trie` and `model`. The
  // idf table is checked now and built at its first use: a segmenter that only cuts never
  // pays for it. Throws ImageError for an image that does not hold them.
  KeywordExtractor(const DictTrie* dict_trie, const HMMModel* model, ImageReader& in)
      : segment_(dict_trie, model) {
    mean_idf_ = in.Get<double>();
    const auto [lengths, count] = in.ArrayBytes<uint32_t>();
    const std::string_view words = in.GetString();
    const auto [idfs, idf_count] = in.ArrayBytes<double>();
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) total += LengthAt(lengths, i);
    ImageCheck(idf_count == count && total == words.size(), "idf table");
    idf_count_ = count;
    idf_image_.reserve(count * (sizeof(uint32_t) + sizeof(double)) + words.size());
    idf_image_.append(lengths, count * sizeof(uint32_t));
    idf_image_.append(idfs, count * sizeof(double));
    idf_image_.append(words);
    const auto stop_count = in.Get<uint64_t>();
    for (uint64_t i = 0; i < stop_count; ++i) stop_words_.emplace(in.GetString());
    ImageCheck(stop_words_.size() == stop_count, "stop words");
  }

  // Writes what the reading constructor reads: the mean idf, the word lengths, the words and
  // the idfs of the idf table, then the stop words.
  void Save(ImageWriter& out) const {
    out.Put<double>(mean_idf_);
    std::vector<uint32_t> lengths;
    std::string words;
    std::vector<double> idfs;
    for (const auto& [word, idf] : IdfTable()) {
      lengths.push_back(static_cast<uint32_t>(word.size()));
      words += word;
      idfs.push_back(idf);
    }
    out.PutArray(lengths);
    out.PutString(words);
    out.PutArray(idfs);
    out.Put<uint64_t>(stop_words_.size());
    for (const std::string& word : stop_words_) out.PutString(word);
  }

  KeywordExtractor(const KeywordExtractor&) = delete;
  KeywordExtractor& operator=(const KeywordExtractor&) = delete;

  // Adds the "word idf" lines of `idfPath` to the idf table (a later line for the same word
  // wins) and sets the mean idf to the sum of the stored idfs divided by the number of lines
  // read, skipped ones included (NaN for a file without lines). Empty lines and lines of other
  // than two fields are skipped with an ERROR line.
  void LoadIdfDict(const std::string& idfPath) {
    std::ifstream ifs;
    const int open_error = util::OpenForReading(ifs, idfPath);
    LIMONP_CHECK_OPEN(ifs.is_open(), idfPath, open_error) << "open " << idfPath << " failed";
    const std::string content = util::ReadAll(ifs);
    idf_table_.reserve(idf_table_.size() + util::CountLines(content));
    util::SplitPieces<3> buf;
    std::string scratch;  // for StrToDouble
    double idf_sum = 0.0;
    size_t lineno = 0;
    util::ForEachLine(content, [&](std::string_view line) {
      const size_t this_line = lineno++;
      if (line.empty()) {
        LIMONP_LOG(LOG_ERROR) << "lineno: " << this_line << " empty. skipped.";
        return;
      }
      util::SplitViews(line, ' ', buf);
      if (buf.size() != 2) {
        LIMONP_LOG(LOG_ERROR) << "line: " << line << ", lineno: " << this_line
                              << " empty. skipped.";
        return;
      }
      const double idf = util::StrToDouble(buf[1], scratch);
      idf_table_[std::string(buf[0])] = idf;
      idf_sum += idf;
    });
    mean_idf_ = idf_sum / static_cast<double>(lineno);
  }

  // Adds every line of `filePath`, as read, to the stop-word set.
  void LoadStopWordDict(const std::string& filePath) {
    std::ifstream ifs;
    const int open_error = util::OpenForReading(ifs, filePath);
    LIMONP_CHECK_OPEN(ifs.is_open(), filePath, open_error) << "open " << filePath << " failed";
    const std::string content = util::ReadAll(ifs);
    util::ForEachLine(content, [&](std::string_view line) { stop_words_.emplace(line); });
  }

  // Returns up to `top_k` keywords of `sentence`, heaviest first, equal weights in the order of
  // their first occurrence (a NaN weight, from a NaN idf, ranks last). The candidates are the
  // words of the mixed cut (HMM on) that have two or more characters, at least one a letter or
  // an ideograph (detail::IsKeywordRune), and are not stop words. A candidate's weight is its
  // count over the number of candidates in the sentence, times its idf: the idf table's value,
  // or for a word missing from the table the mean idf (0 when that is NaN, as for an idf file
  // without lines). A sentence that cannot be decoded has no keywords (and an ERROR line).
  std::vector<Keyword> Extract(const std::string& sentence, size_t top_k) const {
    std::vector<Word> words;
    segment_.Cut(sentence, words, true);
    std::unordered_map<std::string_view, size_t> counts;
    std::vector<std::string_view> distinct;  // in order of first occurrence
    size_t total = 0;
    for (const Word& word : words) {
      if (!IsCandidate(word)) continue;
      ++total;
      const auto [it, inserted] = counts.try_emplace(word.text, 0);
      if (inserted) distinct.push_back(word.text);
      ++it->second;
    }
    std::vector<Keyword> keywords;
    keywords.reserve(distinct.size());
    for (const std::string_view word : distinct) {
      const double tf = static_cast<double>(counts[word]) / static_cast<double>(total);
      keywords.push_back(Keyword{std::string(word), tf * Idf(std::string(word))});
    }
    const auto rank = [](double weight) {
      return std::isnan(weight) ? -std::numeric_limits<double>::infinity() : weight;
    };
    std::stable_sort(keywords.begin(), keywords.end(), [&](const Keyword& a, const Keyword& b) {
      return rank(a.weight) > rank(b.weight);
    });
    if (keywords.size() > top_k) keywords.resize(top_k);
    return keywords;
  }

  // Returns the idf that Extract weighs `word` by: its table value, else the mean idf (0 when
  // the mean is NaN).
  double Idf(const std::string& word) const {
    const auto& table = IdfTable();
    const auto found = table.find(word);
    if (found != table.end()) return found->second;
    return std::isnan(mean_idf_) ? 0.0 : mean_idf_;
  }

  const std::unordered_map<std::string, double>& IdfTable() const {
    std::call_once(idf_built_, [this] { BuildIdfTable(); });
    return idf_table_;
  }
  double MeanIdf() const { return mean_idf_; }
  const std::unordered_set<std::string>& StopWords() const { return stop_words_; }

 private:
  // True for a word that Extract weighs: see there.
  bool IsCandidate(const Word& word) const {
    if (word.rune_length < 2 || stop_words_.count(word.text) > 0) return false;
    RuneArray runes;
    if (!DecodeRunesInString(word.text, runes)) return false;
    return std::any_of(runes.begin(), runes.end(), detail::IsKeywordRune);
  }

  static uint32_t LengthAt(const char* lengths, size_t i) {
    uint32_t length = 0;
    std::memcpy(&length, lengths + i * sizeof(uint32_t), sizeof(length));
    return length;
  }

  // Fills the idf table from the checked idf_image_ (lengths, idfs, words), if any, and lets
  // the image go.
  void BuildIdfTable() const {
    if (idf_image_.empty()) return;
    const char* lengths = idf_image_.data();
    const char* idfs = lengths + idf_count_ * sizeof(uint32_t);
    const char* word = idfs + idf_count_ * sizeof(double);
    idf_table_.reserve(idf_count_);
    for (size_t i = 0; i < idf_count_; ++i) {
      const uint32_t length = LengthAt(lengths, i);
      double idf = 0.0;
      std::memcpy(&idf, idfs + i * sizeof(double), sizeof(idf));
      idf_table_.emplace(std::string(word, length), idf);
      word += length;
    }
    std::string().swap(idf_image_);
  }

  MixSegment segment_;
  // Filled by the constructor that parses, or at first use from idf_image_.
  mutable std::unordered_map<std::string, double> idf_table_;
  mutable std::once_flag idf_built_;
  mutable std::string idf_image_;  // from a data image, until the table is built
  size_t idf_count_ = 0;
  double mean_idf_ = 0.0;
  std::unordered_set<std::string> stop_words_;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_KEYWORD_EXTRACTOR_H_
