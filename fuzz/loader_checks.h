// The data-file properties of the segmenter: any content of one data file, the other four being
// the small fixed ones, builds a segmenter that holds what the file says, or is refused exactly
// when a plain reading of the file says it is malformed; and the loaders' number reading equals
// strtod.
//
//   fuzzing::TempDir dir;  // the data files
//   fuzzing::CheckLoader(fuzzing::DataFile::kHmmModel, content, dir);
//   fuzzing::CheckStrToDouble(text);  // both throw PropertyViolation when broken
#ifndef VEVUVUVIRIV_FUZZ_LOADER_CHECKS_H_
#define VEVUVUVIRIV_FUZZ_LOADER_CHECKS_H_

#include <algorithm>   // std::partition, std::sort
#include <array>       // reference emission tables
#include <cmath>       // std::isnan, std::log
#include <cstdint>     // int32_t, uint32_t
#include <cstdlib>     // strtod, strtol
#include <cstring>     // memcmp
#include <filesystem>  // std::filesystem::exists
#include <map>         // reference dictionary entries
#include <memory>      // the segmenter under test
#include <set>         // reference stop words
#include <string>      // contents; u32string keys of reference entries
#include <utility>     // std::pair
#include <vector>      // lines and fields

#include "fuzz/cut_checks.h"          // CheckCut, SmallData
#include "fuzz/support.h"             // PropertyViolation, TempDir
#include "native/segment/jieba.h"     // the segmenter facade
#include "native/segment/unicode.h"   // DecodeRunesInString
#include "native/util/logger.h"       // util::CheckFailure
#include "native/util/string_util.h"  // Trim, StrToDouble

namespace vevu::fuzzing {

namespace detail {

// The lines of `content` as std::getline reads them: split at each line feed; text after the
// last one is a last line; an empty file has none.
inline std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  if (start < content.size()) lines.push_back(content.substr(start));
  return lines;
}

// The pieces of `s` between single `separator` bytes: none for an empty string, none after a
// final separator, an empty piece between two adjacent ones.
inline std::vector<std::string> Pieces(const std::string& s, char separator) {
  std::vector<std::string> pieces;
  if (s.empty()) return pieces;
  size_t start = 0;
  for (size_t end; (end = s.find(separator, start)) != std::string::npos; start = end + 1) {
    pieces.push_back(s.substr(start, end - start));
    if (end + 1 == s.size()) return pieces;
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

// What strtod reads from `s` (up to its first NUL byte).
inline double Strtod(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Bitwise equality, any NaN equal to any NaN; tells 0.0 from -0.0.
inline bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool DecodesToOne(const std::string& text, segment::Rune& rune) {
  segment::RuneArray runes;
  if (!segment::DecodeRunesInString(text, runes) || runes.size() != 1) return false;
  rune = runes[0];
  return true;
}

// An expected dictionary entry: its weight and tag, and the text of the line that gave it.
struct Entry {
  double weight;
  std::string tag;
  std::string text;
};

// Entries by the code points of their words: words whose bytes differ but decode alike (the
// decoder is lenient) are one entry, as in the trie.
using Entries = std::map<std::u32string, Entry>;

// Returns the code points of `word` when it decodes, else false.
inline bool Key(const std::string& word, std::u32string& key) {
  segment::RuneArray runes;
  if (!segment::DecodeRunesInString(word, runes)) return false;
  key.assign(runes.begin(), runes.end());
  return true;
}

// Main dictionary lines as the loader takes them: each needs exactly three fields; a word that
// does not decode adds nothing. Returns false when the loader must refuse the file; otherwise
// sets `entries` (a later line for a word wins) and `weight_sum`.
inline bool ReferenceDict(const std::string& content, Entries& entries, double& weight_sum) {
  std::vector<std::pair<std::u32string, Entry>> read;
  for (const std::string& line : Lines(content)) {
    const std::vector<std::string> fields = Pieces(line, ' ');
    if (fields.size() != 3) return false;
    std::u32string key;
    if (!Key(fields[0], key)) continue;
    read.push_back({key, Entry{Strtod(fields[1]), fields[2], fields[0]}});
  }
  if (read.empty()) return false;
  weight_sum = 0.0;
  for (const auto& r : read) weight_sum += r.second.weight;
  entries.clear();
  for (const auto& [key, entry] : read) {
    entries[key] = Entry{std::log(entry.weight / weight_sum), entry.tag, entry.text};
  }
  return true;
}

// Requires every entry of `expected` with a non-empty word to be found in the dictionary with
// that weight and tag, except the words in `overridden`.
inline void RequireEntries(const segment::DictTrie& dict, const Entries& expected,
                           const Entries& overridden, const char* what) {
  for (const auto& [key, entry] : expected) {
    if (key.empty() || overridden.count(key) > 0) continue;
    segment::RuneStrArray runes;
    segment::DecodeRunesInString(entry.text, runes);
    const segment::DictUnit* unit = dict.Find(runes.begin(), runes.end());
    Require(unit != nullptr && SameDouble(unit->weight, entry.weight) && unit->tag == entry.tag,
            std::string(what) + " word '" + entry.text + "' not loaded as written");
  }
}

// User dictionary lines as the loader takes them, for a main dictionary of `weight_sum` whose
// median weight is `user_weight`: the entries (a later line wins) of lines with one to three
// fields whose word decodes.
inline Entries ReferenceUserDict(const std::string& content, double weight_sum,
                                 double user_weight) {
  Entries entries;
  for (const std::string& line : Lines(content)) {
    const std::vector<std::string> fields = Pieces(line, ' ');
    std::u32string key;
    if (fields.empty() || fields.size() > 3 || !Key(fields[0], key)) continue;
    if (fields.size() == 3) {
      const long freq = std::strtol(fields[1].c_str(), nullptr, 10);
      const auto low32 = static_cast<int32_t>(static_cast<uint32_t>(freq));
      entries[key] = Entry{std::log(static_cast<double>(low32) / weight_sum), fields[2], fields[0]};
    } else {
      entries[key] = Entry{user_weight, fields.size() == 2 ? fields[1] : "", fields[0]};
    }
  }
  return entries;
}

// The HMM model file as the loader takes it. Returns false when the loader must refuse it.
inline bool ReferenceHmm(const std::string& content, double start[4], double trans[4][4],
                         std::array<std::map<segment::Rune, double>, 4>& emit) {
  std::vector<std::string> meaningful;
  for (std::string line : Lines(content)) {
    util::Trim(line);
    if (!line.empty() && line[0] != '#') meaningful.push_back(line);
  }
  if (meaningful.size() < 9) return false;
  for (size_t row = 0; row < 5; ++row) {
    const std::vector<std::string> fields = Pieces(meaningful[row], ' ');
    if (fields.size() != 4) return false;
    for (size_t j = 0; j < 4; ++j) (row == 0 ? start[j] : trans[row - 1][j]) = Strtod(fields[j]);
  }
  for (size_t state = 0; state < 4; ++state) {
    for (const std::string& pair : Pieces(meaningful[5 + state], ',')) {
      const std::vector<std::string> parts = Pieces(pair, ':');
      segment::Rune rune;
      if (parts.size() != 2 || !DecodesToOne(parts[0], rune)) return false;
      emit[state][rune] = Strtod(parts[1]);
    }
  }
  return true;
}

}  // namespace detail

enum class DataFile { kDict, kUserDict, kHmmModel, kIdf, kStopWords };

namespace detail {

// Compares what `jieba` loaded from `content`, the file `which`, with the reference readers.
inline void RequireLoaded(const segment::Jieba& jieba, DataFile which, const std::string& content) {
  Entries main_entries;
  double weight_sum = 0.0;
  const std::string main_content = which == DataFile::kDict ? content : SmallData::Dict();
  ReferenceDict(main_content, main_entries, weight_sum);
  std::vector<double> weights;
  for (const std::string& line : Lines(main_content)) {
    const std::vector<std::string> fields = Pieces(line, ' ');
    segment::RuneArray runes;
    if (segment::DecodeRunesInString(fields[0], runes)) {
      weights.push_back(std::log(Strtod(fields[1]) / weight_sum));
    }
  }
  // The median of the weights that are numbers, NaN ones set aside.
  const auto numbers_end =
      std::partition(weights.begin(), weights.end(), [](double w) { return !std::isnan(w); });
  std::sort(weights.begin(), numbers_end);
  const double user_weight = weights[weights.size() / 2];
  const Entries user_entries = ReferenceUserDict(
      which == DataFile::kUserDict ? content : SmallData::UserDict(), weight_sum, user_weight);
  const segment::DictTrie& dict = jieba.GetDictTrie();
  RequireEntries(dict, main_entries, user_entries, "main dictionary");
  RequireEntries(dict, user_entries, {}, "user dictionary");

  if (which == DataFile::kHmmModel) {
    double start[4];
    double trans[4][4];
    std::array<std::map<segment::Rune, double>, 4> emit;
    Require(ReferenceHmm(content, start, trans, emit), "a malformed HMM model was accepted");
    const segment::HMMModel& model = jieba.GetHMMModel();
    for (size_t i = 0; i < 4; ++i) {
      Require(SameDouble(model.startProb[i], start[i]), "HMM start probability misread");
      for (size_t j = 0; j < 4; ++j) {
        Require(SameDouble(model.transProb[i][j], trans[i][j]), "HMM transition misread");
      }
      const segment::EmitProbMap& table = *model.emitProbVec[i];
      Require(table.size() == emit[i].size(), "HMM emission table of the wrong size");
      for (const auto& [rune, prob] : emit[i]) {
        const auto it = table.find(rune);
        Require(it != table.end() && SameDouble(it->second, prob), "HMM emission misread");
      }
    }
  }
  if (which == DataFile::kIdf) {
    std::map<std::string, double> table;
    double sum = 0.0;
    const std::vector<std::string> lines = Lines(content);
    for (const std::string& line : lines) {
      const std::vector<std::string> fields = Pieces(line, ' ');
      if (fields.size() != 2) continue;
      table[fields[0]] = Strtod(fields[1]);
      sum += Strtod(fields[1]);
    }
    const auto& loaded = jieba.GetKeywordExtractor().IdfTable();
    Require(loaded.size() == table.size(), "idf table of the wrong size");
    for (const auto& [word, idf] : table) {
      const auto it = loaded.find(word);
      Require(it != loaded.end() && SameDouble(it->second, idf), "idf of '" + word + "' misread");
    }
    Require(
        SameDouble(jieba.GetKeywordExtractor().MeanIdf(), sum / static_cast<double>(lines.size())),
        "mean idf differs");
  }
  if (which == DataFile::kStopWords) {
    const std::vector<std::string> lines = Lines(content);
    const std::set<std::string> expected(lines.begin(), lines.end());
    const auto& loaded = jieba.GetKeywordExtractor().StopWords();
    Require(std::set<std::string>(loaded.begin(), loaded.end()) == expected,
            "stop words differ from the file's lines");
  }
}

}  // namespace detail

// Builds a facade from SmallData with `content` as the file `which`. The facade must be refused
// with util::CheckFailure exactly when the plain reading of the file says it is malformed
// (a main dictionary line of other than three fields, no main entry, an HMM model short of nine
// meaningful lines or with a malformed one); otherwise it must hold what the file says (entries,
// weights and tags; probabilities; idf table and mean; stop words) and pass CheckCut on a fixed
// sentence and on `content` itself (at most 1 KiB of it), which holds the loaded words.
inline void CheckLoader(DataFile which, const std::string& content, const TempDir& dir) {
  // The fuzzed content has a name of its own, so the fixed files are written once per folder.
  const auto file = [&](DataFile slot, const char* name, const std::string& fixed) {
    if (slot == which) return dir.Write("fuzzed.utf8", content);
    const std::string path = dir.Path(name);
    if (!std::filesystem::exists(path)) dir.Write(name, fixed);
    return path;
  };
  const std::string dict = file(DataFile::kDict, "dict.utf8", SmallData::Dict());
  const std::string hmm = file(DataFile::kHmmModel, "hmm.utf8", SmallData::HmmModel());
  const std::string user = file(DataFile::kUserDict, "user.utf8", SmallData::UserDict());
  const std::string idf = file(DataFile::kIdf, "idf.utf8", SmallData::Idf());
  const std::string stop = file(DataFile::kStopWords, "stop.utf8", SmallData::StopWords());

  bool well_formed = true;
  if (which == DataFile::kDict) {
    detail::Entries entries;
    double sum;
    well_formed = detail::ReferenceDict(content, entries, sum);
  } else if (which == DataFile::kHmmModel) {
    double start[4];
    double trans[4][4];
    std::array<std::map<segment::Rune, double>, 4> emit;
    well_formed = detail::ReferenceHmm(content, start, trans, emit);
  }

  std::unique_ptr<segment::Jieba> jieba;
  try {
    jieba = std::make_unique<segment::Jieba>(dict, hmm, user, idf, stop);
  } catch (const util::CheckFailure& failure) {
    detail::Require(!well_formed, std::string("a well-formed file was refused: ") + failure.what());
    return;
  }
  detail::Require(well_formed, "a malformed file was accepted");
  detail::RequireLoaded(*jieba, which, content);
  CheckCut(*jieba, "中华人民共和国的研究生命起源，abc3.14 云计算蓝色。");
  CheckCut(*jieba, content.substr(0, 1024));
}

// util::StrToDouble must read `text` exactly as strtod reads it up to its first NUL byte,
// bit for bit (NaNs alike, signed zeros apart).
inline void CheckStrToDouble(const std::string& text) {
  std::string scratch;
  const double fast = util::StrToDouble(text, scratch);
  detail::Require(detail::SameDouble(fast, detail::Strtod(text)),
                  "StrToDouble('" + text + "') differs from strtod");
}

}  // namespace vevu::fuzzing

#endif  // VEVUVUVIRIV_FUZZ_LOADER_CHECKS_H_
