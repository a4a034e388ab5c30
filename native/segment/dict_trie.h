// The segmenter's word dictionary: main and user dictionary files, log weights, and the trie.
//
//   DictTrie dict("dict.txt", "user1.txt;user2.txt");  // user path list may be empty
//   RuneStrArray runes;
//   DecodeRunesInString(word, runes);
//   const DictUnit* unit = dict.Find(runes.begin(), runes.end());  // weight, tag; or nullptr
//
// Main dictionary lines are "word frequency tag" (single spaces). User dictionary lines are
// "word", "word tag" or "word frequency tag"; user entries override main entries of the same
// word, and a later line overrides an earlier one.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_DICT_TRIE_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_DICT_TRIE_H_

#include <algorithm>      // std::partition, std::min_element, std::nth_element
#include <array>          // the user single-rune bitmap
#include <cmath>          // std::log, std::isnan
#include <cstddef>        // size_t, std::ptrdiff_t
#include <cstdint>        // int32_t, uint32_t
#include <cstdlib>        // strtol
#include <fstream>        // reading dictionary files
#include <iterator>       // std::make_move_iterator
#include <memory>         // the owned Trie
#include <string>         // paths and lines
#include <string_view>    // fields of a line
#include <unordered_set>  // user single runes
#include <utility>        // std::move
#include <vector>         // entries

#include "native/segment/data_image.h"  // ImageReader, ImageWriter, ImageCheck
#include "native/segment/trie.h"        // Trie, DictUnit, Dag
#include "native/segment/unicode.h"     // decoding
#include "native/util/file_util.h"      // OpenForReading, ReadAll, ForEachLine
#include "native/util/logger.h"         // LIMONP_LOG, LIMONP_CHECK(_OPEN)
#include "native/util/string_util.h"    // Split, SplitViews, StrToDouble

namespace vevu::segment {

// Number of space-separated fields of a main dictionary line.
inline constexpr size_t DICT_COLUMN_NUM = 3;

// Built on one thread, then immutable and safe for concurrent lookups. Owns its entries and its
// trie. Not copyable or movable: the trie points into the entry vector.
class DictTrie {
 public:
  // Loads the main dictionary, derives the weights, loads the user dictionaries named by
  // `user_dict_paths` ('|' or ';' separated; empty for none) and builds the trie. Throws,
  // after its FATAL line, util::OpenFailure when a file cannot be opened or is a folder, and
  // util::CheckFailure when a main line has other than DICT_COLUMN_NUM fields or the main
  // dictionary has no entry.
  explicit DictTrie(const std::string& dict_path, const std::string& user_dict_paths = "") {
    Init(dict_path, user_dict_paths);
  }

  // The dictionary read back from what Save wrote: the same entries, weights and trie, without
  // parsing or building. Throws ImageError for an image that does not hold a dictionary.
  explicit DictTrie(ImageReader& in) {
    weight_sum_ = in.Get<double>();
    lowest_weight_ = in.Get<double>();
    middle_weight_ = in.Get<double>();
    user_weight_ = in.Get<double>();
    ReadUnits(in);
    std::vector<Rune> singles;
    in.GetArray(singles);
    for (const Rune rune : singles) AddUserSingleRune(rune);
    trie_ = std::make_unique<Trie>(static_node_infos_, in);
  }

  // Writes the dictionary for the reading constructor: entries as columns (word lengths, code
  // points, weights, tags), then the user single runes and the trie.
  void Save(ImageWriter& out) const {
    out.Put<double>(weight_sum_);
    out.Put<double>(lowest_weight_);
    out.Put<double>(middle_weight_);
    out.Put<double>(user_weight_);
    std::vector<uint32_t> lengths;
    std::vector<Rune> runes;
    std::vector<double> weights;
    std::vector<uint32_t> tag_lengths;
    std::string tags;
    for (const DictUnit& unit : static_node_infos_) {
      lengths.push_back(static_cast<uint32_t>(unit.word.size()));
      runes.insert(runes.end(), unit.word.begin(), unit.word.end());
      weights.push_back(unit.weight);
      tag_lengths.push_back(static_cast<uint32_t>(unit.tag.size()));
      tags += unit.tag;
    }
    out.PutArray(lengths);
    out.PutArray(runes);
    out.PutArray(weights);
    out.PutArray(tag_lengths);
    out.PutString(tags);
    const std::vector<Rune> singles(user_single_runes_.begin(), user_single_runes_.end());
    out.PutArray(singles);
    trie_->Save(out);
  }

  DictTrie(const DictTrie&) = delete;
  DictTrie& operator=(const DictTrie&) = delete;

  // Releases the trie before the entries it points into.
  ~DictTrie() { trie_.reset(); }

  // Returns the entry whose word is exactly [begin, end), or nullptr.
  const DictUnit* Find(const RuneStr* begin, const RuneStr* end) const {
    return trie_->Find(begin, end);
  }

  // Fills `res` with the word graph of [begin, end); see Trie::Find.
  void Find(const RuneStr* begin, const RuneStr* end, std::vector<Dag>& res,
            size_t max_word_len) const {
    trie_->Find(begin, end, res, max_word_len);
  }

  // Returns the smallest log weight of the main dictionary.
  double LowestWeight() const { return lowest_weight_; }

  // Returns true when the user dictionary lists `rune` as a one-character word.
  bool IsUserSingleRune(Rune rune) const {
    if (rune < kBmpSize) return (user_single_bits_[rune >> 6] >> (rune & 63)) & 1;
    return user_single_runes_.count(rune) > 0;
  }

  // The trie, for segmenters that walk it one character at a time.
  const Trie& GetTrie() const { return *trie_; }

  // The ordering of the weight statistics: true when `lhs` weighs less.
  static bool WeightCompare(const DictUnit& lhs, const DictUnit& rhs) {
    return lhs.weight < rhs.weight;
  }

 private:
  void Init(const std::string& dict_path, const std::string& user_dict_paths) {
    LoadDict(dict_path);
    weight_sum_ = 0.0;
    for (const DictUnit& unit : static_node_infos_) weight_sum_ += unit.weight;
    for (DictUnit& unit : static_node_infos_) unit.weight = std::log(unit.weight / weight_sum_);
    LIMONP_CHECK(!static_node_infos_.empty());
    SetStaticWeights();
    if (!user_dict_paths.empty()) LoadUserDict(user_dict_paths);
    if (static_node_infos_.capacity() != static_node_infos_.size()) Shrink();
    trie_ = std::make_unique<Trie>(static_node_infos_);
  }

  // Appends the main dictionary's entries with their raw frequencies. A word that cannot be
  // decoded is reported and adds no entry.
  void LoadDict(const std::string& path) {
    std::ifstream ifs;
    const int open_error = util::OpenForReading(ifs, path);
    LIMONP_CHECK_OPEN(ifs.is_open(), path, open_error) << "open " << path << " failed.";
    const std::string content = util::ReadAll(ifs);
    // One entry per line, so that without user words the vector already has its final size.
    static_node_infos_.reserve(static_node_infos_.size() + util::CountLines(content));
    util::SplitPieces<DICT_COLUMN_NUM + 1> buf;
    std::string scratch;  // for StrToDouble
    util::ForEachLine(content, [&](std::string_view line) {
      util::SplitViews(line, ' ', buf);
      LIMONP_CHECK(buf.size() == DICT_COLUMN_NUM) << "split result illegal, line:" << line;
      DictUnit unit;
      if (!DecodeRunesInString(buf[0].data(), buf[0].size(), unit.word)) {
        LIMONP_LOG(LOG_ERROR) << "Decode " << buf[0] << " failed.";
        return;
      }
      unit.weight = util::StrToDouble(buf[1], scratch);
      unit.tag.assign(buf[2]);
      static_node_infos_.push_back(std::move(unit));
    });
  }

  // Sets lowest_weight_, middle_weight_ (upper median) and user_weight_ from the main
  // dictionary's log weights: the values at index 0 and n / 2 of the weights in ascending
  // order. NaN weights (from frequencies such as "nan") come last, since they have no place in
  // the ordering. Selection rather than a full sort: only those two places are needed.
  void SetStaticWeights() {
    std::vector<const DictUnit*> sorted;
    sorted.reserve(static_node_infos_.size());
    for (const DictUnit& unit : static_node_infos_) sorted.push_back(&unit);
    const auto numbers_end = std::partition(
        sorted.begin(), sorted.end(), [](const DictUnit* u) { return !std::isnan(u->weight); });
    const auto less = [](const DictUnit* lhs, const DictUnit* rhs) {
      return WeightCompare(*lhs, *rhs);
    };
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    lowest_weight_ = sorted.begin() == numbers_end
                         ? sorted[0]->weight
                         : (*std::min_element(sorted.begin(), numbers_end, less))->weight;
    if (middle < numbers_end) std::nth_element(sorted.begin(), middle, numbers_end, less);
    middle_weight_ = (*middle)->weight;
    user_weight_ = middle_weight_;
  }

  // Appends the entries of each user dictionary in `paths`, in order.
  void LoadUserDict(const std::string& paths) {
    std::vector<std::string> files;
    util::Split(paths, files, "|;");
    util::SplitPieces<4> buf;
    std::string number;  // the frequency field, NUL-terminated for strtol
    for (const std::string& path : files) {
      std::ifstream ifs;
      const int open_error = util::OpenForReading(ifs, path);
      LIMONP_CHECK_OPEN(ifs.is_open(), path, open_error) << "open " << path << " failed";
      const std::string content = util::ReadAll(ifs);
      util::ForEachLine(content, [&](std::string_view line) {
        if (line.empty()) return;
        util::SplitViews(line, ' ', buf);
        DictUnit unit;
        if (buf.size() == 1) {
          unit.weight = user_weight_;
        } else if (buf.size() == 2) {
          unit.weight = user_weight_;
          unit.tag.assign(buf[1]);
        } else if (buf.size() == 3) {
          number.assign(buf[1]);
          const long freq = std::strtol(number.c_str(), nullptr, 10);
          const auto low32 = static_cast<int32_t>(static_cast<uint32_t>(freq));
          unit.weight = std::log(static_cast<double>(low32) / weight_sum_);
          unit.tag.assign(buf[2]);
        } else {
          return;
        }
        if (!DecodeRunesInString(buf[0].data(), buf[0].size(), unit.word)) {
          LIMONP_LOG(LOG_ERROR) << "Decode " << buf[0] << " failed.";
          return;
        }
        if (unit.word.size() == 1) AddUserSingleRune(unit.word[0]);
        static_node_infos_.push_back(std::move(unit));
      });
    }
  }

  // Records `rune` as a one-character user word.
  void AddUserSingleRune(Rune rune) {
    user_single_runes_.insert(rune);
    if (rune < kBmpSize) user_single_bits_[rune >> 6] |= uint64_t{1} << (rune & 63);
  }

  // Reads the entry columns Save wrote into static_node_infos_, at exactly their count.
  void ReadUnits(ImageReader& in) {
    std::vector<uint32_t> lengths;
    std::vector<Rune> runes;
    std::vector<double> weights;
    std::vector<uint32_t> tag_lengths;
    in.GetArray(lengths);
    in.GetArray(runes);
    in.GetArray(weights);
    in.GetArray(tag_lengths);
    const std::string_view tags = in.GetString();
    const size_t count = lengths.size();
    ImageCheck(count > 0 && weights.size() == count && tag_lengths.size() == count,
               "dictionary columns");
    static_node_infos_.resize(count);
    size_t rune_at = 0;
    size_t tag_at = 0;
    for (size_t i = 0; i < count; ++i) {
      ImageCheck(lengths[i] <= runes.size() - rune_at && tag_lengths[i] <= tags.size() - tag_at,
                 "dictionary columns");
      DictUnit& unit = static_node_infos_[i];
      unit.word.reserve(lengths[i]);
      for (uint32_t r = 0; r < lengths[i]; ++r) unit.word.push_back(runes[rune_at + r]);
      unit.weight = weights[i];
      unit.tag.assign(tags.substr(tag_at, tag_lengths[i]));
      rune_at += lengths[i];
      tag_at += tag_lengths[i];
    }
    ImageCheck(rune_at == runes.size() && tag_at == tags.size(), "dictionary columns");
  }

  // Rebuilds the entry vector at exactly its size; it never grows again.
  void Shrink() {
    std::vector<DictUnit> exact;
    exact.reserve(static_node_infos_.size());
    exact.insert(exact.end(), std::make_move_iterator(static_node_infos_.begin()),
                 std::make_move_iterator(static_node_infos_.end()));
    static_node_infos_.swap(exact);
  }

  static constexpr Rune kBmpSize = 0x10000;

  std::vector<DictUnit> static_node_infos_;
  std::unique_ptr<Trie> trie_;
  double weight_sum_ = 0.0;
  double lowest_weight_ = 0.0;
  double middle_weight_ = 0.0;
  double user_weight_ = 0.0;
  std::unordered_set<Rune> user_single_runes_;
  // user_single_runes_ below 0x10000 as a bitmap: the test runs once per one-character word.
  std::array<uint64_t, kBmpSize / 64> user_single_bits_{};
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_DICT_TRIE_H_
