// Properties that the fuzz targets check on one input, shared by the libFuzzer entry points
// (fuzz/fuzz_<target>.cpp) and the C++ test that replays the committed corpora.
//
//   fuzzing::QuietStderr quiet;                 // engine and parser messages go nowhere
//   fuzzing::ScratchDir dir;                    // data files of the loader targets
//   fuzzing::CheckBm25Load(text, dir);          // throws PropertyViolation on a broken property
//   fuzzing::CheckCut(fuzzing::SmallJieba(), sentence);
//   fuzzing::CheckLoader(fuzzing::DataFile::kHmmModel, content, dir);
//
// An input is fine when the operation either succeeds and every property holds, or fails with
// one of the exceptions its interface names. Memory and undefined-behaviour faults are left to
// the sanitizers of the build.
#ifndef VEVUVUVIRIV_FUZZ_CHECKS_H_
#define VEVUVUVIRIV_FUZZ_CHECKS_H_

#include <algorithm>     // std::partition, std::sort
#include <array>         // Viterbi cells, reference emission tables
#include <cmath>         // std::isfinite, std::isnan, std::log
#include <cstdint>       // int32_t, int64_t, uint32_t
#include <cstdio>        // snprintf
#include <cstdlib>       // mkdtemp, getenv, strtod, strtol
#include <cstring>       // memcmp
#include <filesystem>    // removing the scratch folder
#include <fstream>       // data files and dumped models
#include <iostream>      // std::cerr, silenced
#include <iterator>      // std::istreambuf_iterator
#include <map>           // encodings, reference dictionary entries
#include <memory>        // the lazily built segmenter
#include <set>           // reference stop words
#include <stdexcept>     // the exceptions the operations may throw
#include <streambuf>     // the discarding buffer
#include <string>        // texts and paths; u32string keys of reference entries
#include <system_error>  // std::error_code of remove_all
#include <utility>       // std::pair
#include <vector>        // token and word lists

#include "bm25/bm25.h"                                 // BM25::load and dump
#include "csrc/tokenizer/jieba/Jieba.hpp"              // the segmenter facade
#include "csrc/tokenizer/jieba/Unicode.hpp"            // Word, DecodeRunesInString
#include "csrc/tokenizer/jieba/limonp/Logger.hpp"      // limonp::CheckFailure
#include "csrc/tokenizer/jieba/limonp/StringUtil.hpp"  // Trim, StrToDouble

namespace quarn::typing::text::fuzzing {

// A broken property; what() names it and the values involved.
class PropertyViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

// Throws PropertyViolation with `what` when `holds` is false.
inline void Require(bool holds, const std::string& what) {
  if (!holds) throw PropertyViolation(what);
}

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace detail

// Sends std::cerr to a discarding buffer until destroyed. Not safe for concurrent use: it swaps
// the process-wide buffer. Copying would restore it twice.
class QuietStderr {
 public:
  QuietStderr() : saved_(std::cerr.rdbuf(&null_)) {}
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  ~QuietStderr() { std::cerr.rdbuf(saved_); }

 private:
  detail::NullBuffer null_;
  std::streambuf* saved_;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its files on destruction. Not safe for
// concurrent use; copying would remove the folder twice.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vevu-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` byte for byte to `name` in the folder, replacing it; returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

 private:
  std::string path_;
};

// ---- BM25 model file --------------------------------------------------------------------------

namespace detail {

// The value a double has after being written with "%f" and read back.
inline double AfterFixedText(double value) {
  char text[400];  // "%f" of the largest double needs 316 bytes
  std::snprintf(text, sizeof(text), "%f", value);
  return std::strtod(text, nullptr);
}

inline bool SameBits(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <typename Map>
bool SameEncoding(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !SameBits(ia->second, ib->second)) return false;
  }
  return true;
}

// Encodings of a fixed probe for comparisons; an encoder without statistics gives none.
struct Encodings {
  bool initialized = false;
  BM25::SparseVector<std::string> document;
  BM25::SparseVector<std::string> query;
  BM25::SparseVector<int64_t> int_document;
  BM25::SparseVector<int64_t> int_query;
};

inline Encodings Encode(const BM25& bm25, const std::vector<std::string>& tokens) {
  static const std::vector<int64_t> kIds{0, 1, 42, -7};
  Encodings out;
  try {
    out.document = bm25.encode_document(tokens);
    out.query = bm25.encode_query(tokens);
    out.int_document = bm25.encode_document(kIds);
    out.int_query = bm25.encode_query(kIds);
    out.initialized = true;
  } catch (const std::runtime_error&) {
    // "BM25 has not been initialized"
  }
  return out;
}

// True when the statistics are ones that training could have produced and the parameters are
// in their usual ranges: the weights are then finite.
inline bool SaneStatistics(const BM25& bm25) {
  if (bm25.doc_count() < 1 || !(bm25.doc_length_average() >= 1.0) ||
      !std::isfinite(bm25.doc_length_average()) || !(bm25.b() >= 0.0 && bm25.b() <= 1.0) ||
      !(bm25.k1() >= 0.0 && bm25.k1() <= 1e9)) {
    return false;
  }
  for (const auto& entry : bm25.doc_token_frequency()) {
    if (entry.second < 0) return false;
  }
  return true;
}

}  // namespace detail

// Loads `text` into a fresh encoder. Allowed failures: std::runtime_error (a missing or
// ill-kinded member), std::invalid_argument and std::out_of_range (number conversion). After a
// success: the encoder encodes without fault; with sane statistics every weight is finite; a
// model with a non-finite parameter refuses to dump; any other dumps and loads back to the same
// statistics (parameters as "%f" keeps them), the same encodings when "%f" keeps the parameters
// exactly, and the same text when dumped again.
inline void CheckBm25Load(const std::string& text, const ScratchDir& dir) {
  using detail::Require;
  BM25 loaded(0.75, 1.2);
  bool ok = true;
  try {
    loaded.load(text);
  } catch (const std::runtime_error&) {
    ok = false;
  } catch (const std::invalid_argument&) {
    ok = false;
  } catch (const std::out_of_range&) {
    ok = false;
  }

  std::vector<std::string> probe;
  for (const auto& entry : loaded.doc_token_frequency()) {
    if (probe.size() == 8) break;
    probe.push_back(entry.first);
  }
  probe.push_back("\x01never-seen");
  const detail::Encodings before = detail::Encode(loaded, probe);  // also after a failed load
  if (!ok) return;

  if (detail::SaneStatistics(loaded) && before.initialized) {
    for (const auto& entry : before.document) {
      Require(std::isfinite(entry.second) && entry.second >= 0.0 && entry.second <= 1.0,
              "document weight out of [0, 1] for sane statistics");
    }
    bool idf_positive = true;
    for (const std::string& token : probe) idf_positive = idf_positive && loaded.idf(token) > 0.0;
    if (idf_positive) {
      for (const auto& entry : before.query) {
        Require(std::isfinite(entry.second) && entry.second > 0.0 && entry.second <= 1.0,
                "query weight out of (0, 1] with positive idfs");
      }
    }
  }

  const double scalars[] = {loaded.b(), loaded.k1(), loaded.doc_length_average()};
  const std::string path = dir.Path("model.json");
  for (const double v : scalars) {
    if (std::isfinite(v)) continue;
    // "%f" would write inf or nan, which no parser reads back: dump must refuse.
    bool refused = false;
    try {
      loaded.dump(path);
    } catch (const std::runtime_error&) {
      refused = true;
    }
    Require(refused, "a model with a non-finite parameter was dumped");
    return;
  }
  loaded.dump(path);
  const std::string dumped = detail::ReadFile(path);
  BM25 again(0.0, 0.0);
  try {
    again.load(dumped);
  } catch (const std::exception& e) {
    throw PropertyViolation(std::string("a dumped model does not load: ") + e.what());
  }
  Require(again.doc_count() == loaded.doc_count(), "doc_count changed by dump and load");
  Require(again.doc_token_frequency() == loaded.doc_token_frequency(),
          "token table changed by dump and load");
  Require(detail::SameBits(again.b(), detail::AfterFixedText(loaded.b())) &&
              detail::SameBits(again.k1(), detail::AfterFixedText(loaded.k1())) &&
              detail::SameBits(again.doc_length_average(),
                               detail::AfterFixedText(loaded.doc_length_average())),
          "parameters changed by dump and load beyond the six decimals of %f");
  bool exact = true;
  for (const double v : scalars) exact = exact && detail::AfterFixedText(v) == v;
  if (exact) {
    const detail::Encodings after = detail::Encode(again, probe);
    Require(after.initialized == before.initialized &&
                detail::SameEncoding(after.document, before.document) &&
                detail::SameEncoding(after.query, before.query) &&
                detail::SameEncoding(after.int_document, before.int_document) &&
                detail::SameEncoding(after.int_query, before.int_query),
            "encodings changed by dump and load");
  }
  again.dump(path);
  Require(detail::ReadFile(path) == dumped, "a loaded dump dumps to different text");
}

// ---- Segmentation ----------------------------------------------------------------------------

// The five data files of the small segmenter. The dictionary nests words (中华人民共和国 holds
// 共和国, 共和, 人民, 华人) so that the search cut has sub-words to add, and holds ASCII and
// emoji words.
struct SmallData {
  static std::string Dict() {
    return "中华人民共和国 50 nt\n中华 80 nz\n华人 30 n\n人民 200 n\n共和国 60 n\n共和 40 nz\n"
           "和国 5 n\n中国 300 ns\n国 100 n\n人 400 n\n北京大学 20 nt\n北京 300 ns\n大学 200 n\n"
           "京大学 1 n\n研究生命起源 3 l\n研究生 40 n\n研究 200 vn\n生命 100 n\n起源 50 n\n"
           "的 1000 uj\n了 800 ul\nab 10 eng\nabc 5 eng\n3.14 2 m\n"
           "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 2 x\n";
  }
  // Dictionary lines of one word of exactly MAX_WORD_LENGTH characters and one just beyond it.
  static std::string LongWords() {
    std::string longest;
    for (size_t i = 0; i < jieba::MAX_WORD_LENGTH; ++i) longest += "\xE4\xB8\x80";  // 一
    return longest + " 7 m\n" + longest + "\xE4\xB8\x80 9 m\n";
  }
  static std::string UserDict() { return "云计算\n蓝 a\n区块链 10 nz\n的 uj\n\n"; }
  static std::string HmmModel() {
    return "# start B E M S\n"
           "-0.26 -3.14e+100 -3.14e+100 -1.46\n"
           "-3.14e+100 -0.51 -0.92 -3.14e+100\n"
           "-0.59 -3.14e+100 -3.14e+100 -0.81\n"
           "-3.14e+100 -0.33 -1.26 -3.14e+100\n"
           "-0.72 -3.14e+100 -3.14e+100 -0.67\n"
           "中:-2,你:-2,人:-3,小:-2.5,一:-4\n"
           "国:-2,好:-2,民:-3,明:-2.5,一:-4\n"
           "华:-3,一:-5\n"
           "的:-1,人:-4,中:-6,a:-3\n";
  }
  static std::string Idf() { return "北京 2.5\n中国 1.5\n\n"; }
  static std::string StopWords() { return "的\n了\n"; }
};

// Returns the segmenter over SmallData with the long words, built on the first call in a folder
// that lives as long as the process.
inline const jieba::Jieba& SmallJieba() {
  static const ScratchDir dir;
  static const jieba::Jieba jieba(
      dir.Write("dict.utf8", SmallData::Dict() + SmallData::LongWords()),
      dir.Write("hmm.utf8", SmallData::HmmModel()), dir.Write("user.utf8", SmallData::UserDict()),
      dir.Write("idf.utf8", SmallData::Idf()), dir.Write("stop.utf8", SmallData::StopWords()));
  return jieba;
}

namespace detail {

// Requires `words` to tile `sentence`: in order, each starting where the previous one ended.
inline void RequireTiling(const std::vector<jieba::Word>& words, const std::string& sentence,
                          const char* cut) {
  size_t byte = 0;
  size_t rune = 0;
  for (const jieba::Word& w : words) {
    Require(!w.text.empty() && w.byte_offset == byte && w.rune_offset == rune &&
                sentence.compare(byte, w.text.size(), w.text) == 0,
            std::string(cut) + ": words do not concatenate back to the input at byte " +
                std::to_string(byte));
    byte += w.text.size();
    rune += w.rune_length;
  }
  Require(byte == sentence.size(), std::string(cut) + ": words stop short of the input's end");
}

inline std::vector<std::string> Texts(const std::vector<jieba::Word>& words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const jieba::Word& w : words) texts.push_back(w.text);
  return texts;
}

// A word as a span of code points of the decoded sentence.
struct Span {
  size_t offset;
  size_t length;
  bool operator==(const Span& o) const { return offset == o.offset && length == o.length; }
};

inline std::vector<Span> Spans(const std::vector<jieba::Word>& words) {
  std::vector<Span> spans;
  spans.reserve(words.size());
  for (const jieba::Word& w : words) spans.push_back(Span{w.rune_offset, w.rune_length});
  return spans;
}

// The cuts written out plainly from their definitions, as oracles for the engine's optimised
// ones. Each appends the spans of the run of `n` code points at runes[offset].
class Reference {
 public:
  Reference(const jieba::Jieba& jieba, const jieba::RuneStrArray& runes)
      : dict_(jieba.GetDictTrie()), model_(jieba.GetHMMModel()), runes_(runes) {}

  // Maximal separator-free runs and single separators, in order.
  std::vector<Span> Ranges() const {
    const auto separator = [](jieba::Rune r) {
      return r == ' ' || r == '\t' || r == '\n' || r == 0xFF0C || r == 0x3002;
    };
    std::vector<Span> ranges;
    size_t start = 0;
    for (size_t i = 0; i < runes_.size(); ++i) {
      if (!separator(runes_[i].rune)) continue;
      if (i > start) ranges.push_back(Span{start, i - start});
      ranges.push_back(Span{i, 1});
      start = i + 1;
    }
    if (start < runes_.size()) ranges.push_back(Span{start, runes_.size() - start});
    return ranges;
  }

  // Maximum probability over the word graph: from the last position down, the first match
  // with the strictly greatest total wins; a position without one is a single character.
  void MP(size_t offset, size_t n, std::vector<Span>& out) const {
    std::vector<jieba::Dag> dags;
    const jieba::RuneStr* run = runes_.begin() + offset;
    dict_.Find(run, run + n, dags, jieba::MAX_WORD_LENGTH);
    std::vector<double> best(n + 1, 0.0);
    std::vector<size_t> length(n, 1);
    for (size_t i = n; i-- > 0;) {
      best[i] = jieba::MIN_DOUBLE;
      for (const jieba::DagMatch& m : dags[i].matches) {
        const double value =
            best[m.first + 1] + (m.second != nullptr ? m.second->weight : dict_.LowestWeight());
        if (value > best[i]) {
          best[i] = value;
          length[i] = m.second != nullptr ? m.second->word.size() : 1;
        }
      }
    }
    for (size_t i = 0; i < n; i += length[i]) out.push_back(Span{offset + i, length[i]});
  }

  // ASCII words by character class; runs of other characters labelled by Viterbi.
  void HMM(size_t offset, size_t n, std::vector<Span>& out) const {
    const auto letter = [](jieba::Rune r) { return (r | 0x20) >= 'a' && (r | 0x20) <= 'z'; };
    const auto digit = [](jieba::Rune r) { return r >= '0' && r <= '9'; };
    size_t pending = n;  // start of a run of non-ASCII characters, n when none
    size_t i = 0;
    while (i < n) {
      const jieba::Rune r = runes_[offset + i].rune;
      if (r > 127) {
        if (pending == n) pending = i;
        ++i;
        continue;
      }
      if (pending != n) Viterbi(offset + pending, i - pending, out);
      pending = n;
      size_t j = i + 1;
      const auto rune = [&](size_t k) { return runes_[offset + k].rune; };
      if (letter(r)) {
        while (j < n && (letter(rune(j)) || digit(rune(j)))) ++j;
      } else if (digit(r)) {
        while (j < n && (digit(rune(j)) || rune(j) == '.')) ++j;
      }
      out.push_back(Span{offset + i, j - i});
      i = j;
    }
    if (pending != n) Viterbi(offset + pending, n - pending, out);
  }

  // The dictionary cut with every run of re-cuttable single characters cut by HMM.
  void Mixed(size_t offset, size_t n, std::vector<Span>& out) const {
    std::vector<Span> words;
    MP(offset, n, words);
    const auto recuttable = [&](const Span& w) {
      return w.length == 1 && !dict_.IsUserSingleRune(runes_[w.offset].rune);
    };
    for (size_t i = 0; i < words.size();) {
      if (!recuttable(words[i])) {
        out.push_back(words[i++]);
        continue;
      }
      size_t j = i;
      while (j < words.size() && recuttable(words[j])) ++j;
      HMM(words[i].offset, j - i, out);
      i = j;
    }
  }

  // The mixed cut with, before each word, its dictionary words of two characters (if it has
  // three or more) and then of three (if it has four or more), each group by start.
  void Search(size_t offset, size_t n, std::vector<Span>& out) const {
    std::vector<Span> words;
    Mixed(offset, n, words);
    for (const Span& w : words) {
      for (size_t sub = 2; sub <= 3 && sub < w.length; ++sub) {
        for (size_t s = 0; s + sub <= w.length; ++s) {
          const jieba::RuneStr* first = runes_.begin() + w.offset + s;
          if (dict_.Find(first, first + sub) != nullptr) out.push_back(Span{w.offset + s, sub});
        }
      }
      out.push_back(w);
    }
  }

 private:
  // States B, E, M, S; a word ends at E or S. Only a strictly greater score replaces the
  // running best, which starts at MIN_DOUBLE with predecessor E; the last state is E unless S
  // scores strictly higher or either is not a number.
  void Viterbi(size_t offset, size_t n, std::vector<Span>& out) const {
    using jieba::HMMModel;
    const auto emit = [&](size_t state, size_t x) {
      return HMMModel::GetEmitProb(*model_.emitProbVec[state], runes_[offset + x].rune,
                                   jieba::MIN_DOUBLE);
    };
    std::vector<std::array<double, 4>> weight(n);
    std::vector<std::array<size_t, 4>> from(n);
    for (size_t y = 0; y < 4; ++y) weight[0][y] = model_.startProb[y] + emit(y, 0);
    for (size_t x = 1; x < n; ++x) {
      for (size_t y = 0; y < 4; ++y) {
        weight[x][y] = jieba::MIN_DOUBLE;
        from[x][y] = HMMModel::E;
        const double em = emit(y, x);
        for (size_t p = 0; p < 4; ++p) {
          const double t = weight[x - 1][p] + model_.transProb[p][y] + em;
          if (t > weight[x][y]) {
            weight[x][y] = t;
            from[x][y] = p;
          }
        }
      }
    }
    std::vector<size_t> state(n);
    state[n - 1] =
        weight[n - 1][HMMModel::E] >= weight[n - 1][HMMModel::S] ? HMMModel::E : HMMModel::S;
    for (size_t x = n - 1; x >= 1; --x) state[x - 1] = from[x][state[x]];
    size_t start = 0;
    for (size_t x = 0; x < n; ++x) {
      if (state[x] % 2 == 1) {
        out.push_back(Span{offset + start, x - start + 1});
        start = x + 1;
      }
    }
  }

  const jieba::DictTrie& dict_;
  const jieba::HMMModel& model_;
  const jieba::RuneStrArray& runes_;
};

// Returns the spans of `cut` (a member of Reference) over every range of the sentence.
inline std::vector<Span> ReferenceCut(const Reference& reference,
                                      void (Reference::*cut)(size_t, size_t, std::vector<Span>&)
                                          const) {
  std::vector<Span> spans;
  for (const Span& range : reference.Ranges()) (reference.*cut)(range.offset, range.length, spans);
  return spans;
}

}  // namespace detail

// Cuts `sentence` every way the facade can. When it decodes: the mixed, maximum-probability and
// HMM cuts tile it; those three and the search cut equal the plain reference cuts of
// detail::Reference; every full-cut word is the text at its offset and every character is
// inside one. When it does not decode: no words. The facade's string cuts equal the texts of
// the word-level cuts.
inline void CheckCut(const jieba::Jieba& jieba, const std::string& sentence) {
  using detail::Require;
  jieba::RuneStrArray runes;
  const bool decodes = jieba::DecodeRunesInString(sentence, runes);

  std::vector<jieba::Word> mixed;
  jieba.GetMixSegment().Cut(sentence, mixed, true);
  std::vector<jieba::Word> search;
  jieba.GetQuerySegment().Cut(sentence, search, true);
  std::vector<jieba::Word> mp;
  jieba.GetMPSegment().Cut(sentence, mp);
  std::vector<jieba::Word> hmm;
  jieba.GetHMMSegment().Cut(sentence, hmm);
  std::vector<jieba::Word> full;
  jieba.GetFullSegment().Cut(sentence, full);

  std::vector<std::string> strings;
  jieba.Cut(sentence, strings);
  Require(strings == detail::Texts(mixed), "Cut differs from the mixed segmenter");
  jieba.CutForSearch(sentence, strings);
  Require(strings == detail::Texts(search), "CutForSearch differs from the search segmenter");

  if (!decodes) {
    Require(mixed.empty() && search.empty() && mp.empty() && hmm.empty() && full.empty(),
            "an undecodable sentence gave words");
    return;
  }
  detail::RequireTiling(mixed, sentence, "mixed cut");
  detail::RequireTiling(mp, sentence, "maximum-probability cut");
  detail::RequireTiling(hmm, sentence, "HMM cut");

  const detail::Reference reference(jieba, runes);
  Require(detail::Spans(mp) == detail::ReferenceCut(reference, &detail::Reference::MP),
          "maximum-probability cut differs from the reference");
  Require(detail::Spans(hmm) == detail::ReferenceCut(reference, &detail::Reference::HMM),
          "HMM cut differs from the reference");
  Require(detail::Spans(mixed) == detail::ReferenceCut(reference, &detail::Reference::Mixed),
          "mixed cut differs from the reference");
  Require(detail::Spans(search) == detail::ReferenceCut(reference, &detail::Reference::Search),
          "search cut differs from the reference");
  for (const jieba::Word& w : search) {
    Require(sentence.compare(w.byte_offset, w.text.size(), w.text) == 0 &&
                runes[w.rune_offset].byte_offset == w.byte_offset,
            "search cut word '" + w.text + "' is not the text at its offset");
  }

  std::vector<bool> covered(runes.size(), false);
  for (const jieba::Word& w : full) {
    Require(w.rune_length >= 1 && w.rune_offset + w.rune_length <= runes.size() &&
                sentence.compare(w.byte_offset, w.text.size(), w.text) == 0 &&
                runes[w.rune_offset].byte_offset == w.byte_offset,
            "full cut word '" + w.text + "' is not the text at its offset");
    for (size_t i = 0; i < w.rune_length; ++i) covered[w.rune_offset + i] = true;
  }
  for (size_t i = 0; i < runes.size(); ++i) {
    Require(covered[i], "full cut drops the character at rune " + std::to_string(i));
  }
}

// ---- Data-file loaders ------------------------------------------------------------------------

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

inline bool DecodesToOne(const std::string& text, jieba::Rune& rune) {
  jieba::RuneArray runes;
  if (!jieba::DecodeRunesInString(text, runes) || runes.size() != 1) return false;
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
  jieba::RuneArray runes;
  if (!jieba::DecodeRunesInString(word, runes)) return false;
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
inline void RequireEntries(const jieba::DictTrie& dict, const Entries& expected,
                           const Entries& overridden, const char* what) {
  for (const auto& [key, entry] : expected) {
    if (key.empty() || overridden.count(key) > 0) continue;
    jieba::RuneStrArray runes;
    jieba::DecodeRunesInString(entry.text, runes);
    const jieba::DictUnit* unit = dict.Find(runes.begin(), runes.end());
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
                         std::array<std::map<jieba::Rune, double>, 4>& emit) {
  std::vector<std::string> meaningful;
  for (std::string line : Lines(content)) {
    limonp::Trim(line);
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
      jieba::Rune rune;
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
inline void RequireLoaded(const jieba::Jieba& jieba, DataFile which, const std::string& content) {
  Entries main_entries;
  double weight_sum = 0.0;
  const std::string main_content = which == DataFile::kDict ? content : SmallData::Dict();
  ReferenceDict(main_content, main_entries, weight_sum);
  std::vector<double> weights;
  for (const std::string& line : Lines(main_content)) {
    const std::vector<std::string> fields = Pieces(line, ' ');
    jieba::RuneArray runes;
    if (jieba::DecodeRunesInString(fields[0], runes)) {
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
  const jieba::DictTrie& dict = jieba.GetDictTrie();
  RequireEntries(dict, main_entries, user_entries, "main dictionary");
  RequireEntries(dict, user_entries, {}, "user dictionary");

  if (which == DataFile::kHmmModel) {
    double start[4];
    double trans[4][4];
    std::array<std::map<jieba::Rune, double>, 4> emit;
    Require(ReferenceHmm(content, start, trans, emit), "a malformed HMM model was accepted");
    const jieba::HMMModel& model = jieba.GetHMMModel();
    for (size_t i = 0; i < 4; ++i) {
      Require(SameDouble(model.startProb[i], start[i]), "HMM start probability misread");
      for (size_t j = 0; j < 4; ++j) {
        Require(SameDouble(model.transProb[i][j], trans[i][j]), "HMM transition misread");
      }
      const jieba::EmitProbMap& table = *model.emitProbVec[i];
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
// with limonp::CheckFailure exactly when the plain reading of the file says it is malformed
// (a main dictionary line of other than three fields, no main entry, an HMM model short of nine
// meaningful lines or with a malformed one); otherwise it must hold what the file says (entries,
// weights and tags; probabilities; idf table and mean; stop words) and pass CheckCut on a fixed
// sentence and on `content` itself (at most 1 KiB of it), which holds the loaded words.
inline void CheckLoader(DataFile which, const std::string& content, const ScratchDir& dir) {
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
    std::array<std::map<jieba::Rune, double>, 4> emit;
    well_formed = detail::ReferenceHmm(content, start, trans, emit);
  }

  std::unique_ptr<jieba::Jieba> jieba;
  try {
    jieba = std::make_unique<jieba::Jieba>(dict, hmm, user, idf, stop);
  } catch (const limonp::CheckFailure& failure) {
    detail::Require(!well_formed, std::string("a well-formed file was refused: ") + failure.what());
    return;
  }
  detail::Require(well_formed, "a malformed file was accepted");
  detail::RequireLoaded(*jieba, which, content);
  CheckCut(*jieba, "中华人民共和国的研究生命起源，abc3.14 云计算蓝色。");
  CheckCut(*jieba, content.substr(0, 1024));
}

// ---- Number reading --------------------------------------------------------------------------

// limonp::StrToDouble must read `text` exactly as strtod reads it up to its first NUL byte,
// bit for bit (NaNs alike, signed zeros apart).
inline void CheckStrToDouble(const std::string& text) {
  std::string scratch;
  const double fast = limonp::StrToDouble(text, scratch);
  detail::Require(detail::SameDouble(fast, detail::Strtod(text)),
                  "StrToDouble('" + text + "') differs from strtod");
}

}  // namespace quarn::typing::text::fuzzing

#endif  // VEVUVUVIRIV_FUZZ_CHECKS_H_
