// The four-state hidden Markov model of the HMM segmenter and the loader of its text file.
//
//   HMMModel model("/data/hmm_model.utf8");  // throws util::CheckFailure on a bad file
//   double e = HMMModel::GetEmitProb(*model.emitProbVec[HMMModel::B], 0x4F60, MIN_DOUBLE);
//
// The file holds nine meaningful lines (blank lines and lines starting with "#" are skipped):
// the start log-probabilities of B E M S, the four transition rows from B, E, M and S, then the
// emission lists of B, E, M and S, each "char:logprob,char:logprob,...".
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_HMM_MODEL_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_HMM_MODEL_H_

#include <array>          // emitProbVec
#include <cstddef>        // size_t
#include <cstdint>        // uint32_t row numbers
#include <fstream>        // reading the model file
#include <string>         // lines and paths
#include <string_view>    // pairs of an emission line
#include <unordered_map>  // EmitProbMap
#include <vector>         // split fields

#include "native/segment/data_image.h"  // ImageReader, ImageWriter: the model saved and read back
#include "native/segment/unicode.h"     // Rune, DecodeRunesInString
#include "native/util/file_util.h"      // OpenForReading
#include "native/util/logger.h"         // LIMONP_LOG, LIMONP_CHECK(_OPEN)
#include "native/util/string_util.h"    // Split, SplitViews, Trim, StrToDouble

namespace vevu::segment {

// Log-probability of emitting a code point, per state.
using EmitProbMap = std::unordered_map<Rune, double>;

// Read-only after construction and then safe for concurrent readers. Owns its four emission
// tables; emitProbVec points into this same object, so the model is built in place by its owner.
struct HMMModel {
  // State indexes; a word ends at every character in state E or S (the odd indexes).
  static constexpr size_t B = 0;
  static constexpr size_t E = 1;
  static constexpr size_t M = 2;
  static constexpr size_t S = 3;
  static constexpr size_t STATUS_SUM = 4;

  // Reads the model at `modelPath`. Throws, after writing its FATAL line, util::OpenFailure
  // when the file cannot be opened or is a folder, util::CheckFailure when it is malformed.
  explicit HMMModel(const std::string& modelPath)
      : emitProbVec{&emitProbB, &emitProbE, &emitProbM, &emitProbS} {
    LoadModel(modelPath);
  }

  // The model read back from what Save wrote. Throws ImageError for an image that does not
  // hold a model.
  explicit HMMModel(ImageReader& in) : emitProbVec{&emitProbB, &emitProbE, &emitProbM, &emitProbS} {
    for (double& p : startProb) p = in.Get<double>();
    for (auto& row : transProb) {
      for (double& p : row) p = in.Get<double>();
    }
    std::vector<Rune> runes;
    std::vector<double> probs;
    for (EmitProbMap* table : {&emitProbB, &emitProbE, &emitProbM, &emitProbS}) {
      in.GetArray(runes);
      in.GetArray(probs);
      ImageCheck(runes.size() == probs.size(), "emission table");
      table->reserve(runes.size());
      for (size_t i = 0; i < runes.size(); ++i) table->emplace(runes[i], probs[i]);
      ImageCheck(table->size() == runes.size(), "emission table");
    }
    BuildEmitRows();
    BuildPredecessors();
  }

  // Writes what the reading constructor reads.
  void Save(ImageWriter& out) const {
    for (const double p : startProb) out.Put<double>(p);
    for (const auto& row : transProb) {
      for (const double p : row) out.Put<double>(p);
    }
    for (const EmitProbMap* table : emitProbVec) {
      std::vector<Rune> runes;
      std::vector<double> probs;
      for (const auto& [rune, prob] : *table) {
        runes.push_back(rune);
        probs.push_back(prob);
      }
      out.PutArray(runes);
      out.PutArray(probs);
    }
  }

  // emitProbVec points into this object: a copy or a move would point into the source.
  HMMModel(const HMMModel&) = delete;
  HMMModel& operator=(const HMMModel&) = delete;

  // Reads the nine meaningful lines of the file at `filePath` into the members.
  void LoadModel(const std::string& filePath) {
    std::ifstream ifile;
    const int open_error = util::OpenForReading(ifile, filePath);
    LIMONP_CHECK_OPEN(ifile.is_open(), filePath, open_error) << "open " << filePath << " failed";
    std::string line;
    std::vector<std::string> tmp;

    LIMONP_CHECK(GetLine(ifile, line));
    util::Split(line, tmp, " ");
    LIMONP_CHECK(tmp.size() == STATUS_SUM);
    std::string scratch;  // for StrToDouble
    for (size_t j = 0; j < STATUS_SUM; ++j) startProb[j] = util::StrToDouble(tmp[j], scratch);

    for (size_t i = 0; i < STATUS_SUM; ++i) {
      LIMONP_CHECK(GetLine(ifile, line));
      util::Split(line, tmp, " ");
      LIMONP_CHECK(tmp.size() == STATUS_SUM);
      for (size_t j = 0; j < STATUS_SUM; ++j) {
        transProb[i][j] = util::StrToDouble(tmp[j], scratch);
      }
    }

    LIMONP_CHECK(GetLine(ifile, line));
    LIMONP_CHECK(LoadEmitProb(line, emitProbB));
    LIMONP_CHECK(GetLine(ifile, line));
    LIMONP_CHECK(LoadEmitProb(line, emitProbE));
    LIMONP_CHECK(GetLine(ifile, line));
    LIMONP_CHECK(LoadEmitProb(line, emitProbM));
    LIMONP_CHECK(GetLine(ifile, line));
    LIMONP_CHECK(LoadEmitProb(line, emitProbS));
    ifile.close();
    BuildEmitRows();
    BuildPredecessors();
  }

  // Returns the emission log-probabilities of `rune` in state order B, E, M, S, each MIN_DOUBLE
  // (-3.14e100) where that state's table lacks the rune: GetEmitProb of each table with that
  // default. Valid while the model lives and is not reloaded.
  const double* EmitRow(Rune rune) const {
    if (rune < kBmpSize) return emit_rows_[emit_row_of_bmp_[rune]].data();
    const auto it = emit_row_of_other_.find(rune);
    return emit_rows_[it == emit_row_of_other_.end() ? 0 : it->second].data();
  }

  // Returns the states, in order B, E, M, S, from which a transition into `state` can carry the
  // best score of a Viterbi cell (count in `count`): every state, unless all start, transition
  // and emission log-probabilities are at most 0 (or NaN). Then a candidate through a
  // transition of MIN_DOUBLE or less is (score <= 0) + (<= MIN_DOUBLE) + (emission <= 0), which
  // never exceeds MIN_DOUBLE, the start of every cell's search, so leaving it out changes
  // nothing.
  const uint8_t* Predecessors(size_t state, size_t& count) const {
    count = predecessor_count_[state];
    return predecessors_[state];
  }

  // Returns the log-probability in `table` for `key`, or `defVal` when the table lacks it.
  static double GetEmitProb(const EmitProbMap& table, Rune key, double defVal) {
    const auto it = table.find(key);
    return it == table.end() ? defVal : it->second;
  }

  // Stores the next meaningful line of `ifile`, trimmed, in `line`: blank lines and lines that
  // start with "#" after trimming are skipped. Returns false at the end of the file.
  static bool GetLine(std::ifstream& ifile, std::string& line) {
    while (std::getline(ifile, line)) {
      util::Trim(line);
      if (line.empty() || line[0] == '#') continue;
      return true;
    }
    return false;
  }

  // Parses an emission list "c:p,c:p,..." into `mp`; a later entry for the same code point
  // replaces an earlier one. Returns false, after an ERROR line, on a pair that is not exactly
  // two ":"-separated parts or whose character is not exactly one code point; pairs read before
  // it stay in `mp`. An empty line is false with no line.
  static bool LoadEmitProb(const std::string& line, EmitProbMap& mp) {
    if (line.empty()) return false;
    util::SplitPieces<3> parts;
    std::string scratch;  // for StrToDouble
    RuneArray runes;
    const std::string_view text(line);
    size_t start = 0;
    // The pairs are the pieces of Split(line, ",") (no empty piece after a final comma).
    while (start < text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string_view::npos) end = text.size();
      util::SplitViews(text.substr(start, end - start), ':', parts);
      if (parts.size() != 2) {
        LIMONP_LOG(LOG_ERROR) << "emitProb illegal.";
        return false;
      }
      if (!DecodeRunesInString(parts[0].data(), parts[0].size(), runes) || runes.size() != 1) {
        LIMONP_LOG(LOG_ERROR) << "TransCode failed.";
        return false;
      }
      mp[runes[0]] = util::StrToDouble(parts[1], scratch);
      start = end + 1;
    }
    return true;
  }

  char statMap[STATUS_SUM] = {'B', 'E', 'M', 'S'};
  double startProb[STATUS_SUM] = {};
  double transProb[STATUS_SUM][STATUS_SUM] = {};
  EmitProbMap emitProbB;
  EmitProbMap emitProbE;
  EmitProbMap emitProbM;
  EmitProbMap emitProbS;
  // The four tables above in state order B, E, M, S; owns nothing.
  std::array<const EmitProbMap*, STATUS_SUM> emitProbVec;

 private:
  static constexpr Rune kBmpSize = 0x10000;
  static constexpr double kMissing = -3.14e100;  // MIN_DOUBLE, the default of every lookup

  // Copies the four tables into rows of four log-probabilities, one row per code point that
  // any table lists, so that a character costs one table read instead of four hash lookups.
  void BuildEmitRows() {
    emit_rows_.assign(1, {kMissing, kMissing, kMissing, kMissing});
    emit_row_of_bmp_.assign(kBmpSize, 0);
    emit_row_of_other_.clear();
    for (size_t state = 0; state < STATUS_SUM; ++state) {
      for (const auto& [rune, prob] : *emitProbVec[state]) {
        uint32_t& row = rune < kBmpSize ? emit_row_of_bmp_[rune] : emit_row_of_other_[rune];
        if (row == 0) {
          row = static_cast<uint32_t>(emit_rows_.size());
          emit_rows_.push_back({kMissing, kMissing, kMissing, kMissing});
        }
        emit_rows_[row][state] = prob;
      }
    }
    emit_rows_.shrink_to_fit();
  }

  // Sets what Predecessors returns.
  void BuildPredecessors() {
    const auto positive = [](double v) { return v > 0.0; };
    bool non_positive = true;
    for (size_t i = 0; i < STATUS_SUM; ++i) {
      non_positive = non_positive && !positive(startProb[i]);
      for (size_t j = 0; j < STATUS_SUM; ++j)
        non_positive = non_positive && !positive(transProb[i][j]);
    }
    for (const auto& row : emit_rows_) {
      for (const double v : row) non_positive = non_positive && !positive(v);
    }
    for (size_t to = 0; to < STATUS_SUM; ++to) {
      predecessor_count_[to] = 0;
      for (size_t from = 0; from < STATUS_SUM; ++from) {
        if (non_positive && transProb[from][to] <= kMissing) continue;
        predecessors_[to][predecessor_count_[to]++] = static_cast<uint8_t>(from);
      }
    }
  }

  uint8_t predecessors_[STATUS_SUM][STATUS_SUM] = {};
  size_t predecessor_count_[STATUS_SUM] = {};
  std::vector<std::array<double, STATUS_SUM>> emit_rows_;  // row 0: a rune no table lists
  std::vector<uint32_t> emit_row_of_bmp_;                  // row per code point below 0x10000
  std::unordered_map<Rune, uint32_t> emit_row_of_other_;   // rows of the code points above
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_HMM_MODEL_H_
