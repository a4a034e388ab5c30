// The segmenter's cut property and the small data set the cut and loader targets run on: every
// cut of any bytes tiles or holds the input and equals the plain reference cut, and a batch of
// texts cut in chunks on worker threads gives each text the words of its own cut.
//
//   fuzzing::CheckCut(fuzzing::SmallJieba(), sentence);      // throws PropertyViolation when
//   broken fuzzing::CheckCutInChunks(fuzzing::SmallJieba(), input);  // the input's lines as a
//   batch
#ifndef VEVUVUVIRIV_FUZZ_CUT_CHECKS_H_
#define VEVUVUVIRIV_FUZZ_CUT_CHECKS_H_

#include <algorithm>  // std::max
#include <cstddef>    // size_t
#include <cstdint>    // uint8_t, uint16_t, uint32_t
#include <memory>     // the stored texts
#include <string>     // sentences and data-file texts
#include <vector>     // word lists

#include "fuzz/reference_segmenter.h"     // Reference, ReferenceCut, Span
#include "fuzz/support.h"                 // PropertyViolation, TempDir, detail::Require
#include "native/batch/chunks.h"          // CutInChunks
#include "native/parallel/worker_pool.h"  // the batch's pool
#include "native/segment/jieba.h"         // the segmenter facade
#include "native/segment/unicode.h"       // Word, DecodeRunesInString

namespace vevu::fuzzing {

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
    for (size_t i = 0; i < segment::MAX_WORD_LENGTH; ++i) longest += "\xE4\xB8\x80";  // 一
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
inline const segment::Jieba& SmallJieba() {
  static const TempDir kDir;
  static const segment::Jieba kJieba(
      kDir.Write("dict.utf8", SmallData::Dict() + SmallData::LongWords()),
      kDir.Write("hmm.utf8", SmallData::HmmModel()), kDir.Write("user.utf8", SmallData::UserDict()),
      kDir.Write("idf.utf8", SmallData::Idf()), kDir.Write("stop.utf8", SmallData::StopWords()));
  return kJieba;
}

namespace detail {

// Requires `words` to tile `sentence`: in order, each starting where the previous one ended.
inline void RequireTiling(const std::vector<segment::Word>& words, const std::string& sentence,
                          const char* cut) {
  size_t byte = 0;
  size_t rune = 0;
  for (const segment::Word& w : words) {
    Require(!w.text.empty() && w.byte_offset == byte && w.rune_offset == rune &&
                sentence.compare(byte, w.text.size(), w.text) == 0,
            std::string(cut) + ": words do not concatenate back to the input at byte " +
                std::to_string(byte));
    byte += w.text.size();
    rune += w.rune_length;
  }
  Require(byte == sentence.size(), std::string(cut) + ": words stop short of the input's end");
}

inline std::vector<std::string> Texts(const std::vector<segment::Word>& words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const segment::Word& w : words) texts.push_back(w.text);
  return texts;
}

inline std::vector<Span> Spans(const std::vector<segment::Word>& words) {
  std::vector<Span> spans;
  spans.reserve(words.size());
  for (const segment::Word& w : words) spans.push_back(Span{w.rune_offset, w.rune_length});
  return spans;
}

}  // namespace detail

// Cuts `sentence` every way the facade can. When it decodes: the mixed, maximum-probability and
// HMM cuts tile it; those three and the search cut equal the plain reference cuts of
// Reference (fuzz/reference_segmenter.h); every full-cut word is the text at its offset and every
// character is inside one. When it does not decode: no words. The facade's string cuts equal the
// texts of the word-level cuts.
inline void CheckCut(const segment::Jieba& jieba, const std::string& sentence) {
  using detail::Require;
  segment::RuneStrArray runes;
  const bool decodes = segment::DecodeRunesInString(sentence, runes);

  std::vector<segment::Word> mixed;
  jieba.GetMixSegment().Cut(sentence, mixed, true);
  std::vector<segment::Word> search;
  jieba.GetQuerySegment().Cut(sentence, search, true);
  std::vector<segment::Word> mp;
  jieba.GetMPSegment().Cut(sentence, mp);
  std::vector<segment::Word> hmm;
  jieba.GetHMMSegment().Cut(sentence, hmm);
  std::vector<segment::Word> full;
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

  const Reference reference(jieba, runes);
  Require(detail::Spans(mp) == ReferenceCut(reference, &Reference::MP),
          "maximum-probability cut differs from the reference");
  Require(detail::Spans(hmm) == ReferenceCut(reference, &Reference::HMM),
          "HMM cut differs from the reference");
  Require(detail::Spans(mixed) == ReferenceCut(reference, &Reference::Mixed),
          "mixed cut differs from the reference");
  Require(detail::Spans(search) == ReferenceCut(reference, &Reference::Search),
          "search cut differs from the reference");
  for (const segment::Word& w : search) {
    Require(sentence.compare(w.byte_offset, w.text.size(), w.text) == 0 &&
                runes[w.rune_offset].byte_offset == w.byte_offset,
            "search cut word '" + w.text + "' is not the text at its offset");
  }

  std::vector<bool> covered(runes.size(), false);
  for (const segment::Word& w : full) {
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

namespace detail {

// One text of a batch as a Python str holds it: its code points in the narrowest of 1, 2 or 4
// bytes that fits the largest. Not copyable: the view points into the vector in use.
class StoredText {
 public:
  explicit StoredText(const segment::RuneStrArray& runes) {
    uint32_t max_char = 0;
    for (const segment::RuneStr& r : runes) max_char = std::max(max_char, r.rune);
    if (max_char < 0x100) {
      view_ = Store(runes, one_, 1);
    } else if (max_char < 0x10000) {
      view_ = Store(runes, two_, 2);
    } else {
      view_ = Store(runes, four_, 4);
    }
  }
  StoredText(const StoredText&) = delete;
  StoredText& operator=(const StoredText&) = delete;

  const segment::CharsView& View() const { return view_; }

 private:
  template <class Char>
  static segment::CharsView Store(const segment::RuneStrArray& runes, std::vector<Char>& chars,
                                  unsigned width) {
    for (const segment::RuneStr& r : runes) chars.push_back(static_cast<Char>(r.rune));
    return segment::CharsView{chars.data(), chars.size(), width};
  }

  std::vector<uint8_t> one_;
  std::vector<uint16_t> two_;
  std::vector<uint32_t> four_;
  segment::CharsView view_{nullptr, 0, 1};
};

// Requires `spans`, the batch's words of `text`, to be the words of `words` (the cut of the
// text's UTF-8 form), with the largest code point and the hash of each word's characters.
inline void RequireSameWords(const std::vector<segment::WordSpan>& spans,
                             const std::vector<segment::Word>& words,
                             const segment::CharsView& text, const std::string& what) {
  Require(spans.size() == words.size(), what + ": a different number of words");
  segment::VisitChars(text, [&](const auto* chars, size_t /*length*/) {
    for (size_t w = 0; w < spans.size(); ++w) {
      const segment::WordSpan& span = spans[w];
      Require(span.start == words[w].rune_offset && span.count == words[w].rune_length,
              what + ": word " + std::to_string(w) + " differs from the single cut");
      uint32_t max_char = 0;
      for (uint32_t i = 0; i < span.count; ++i)
        max_char = std::max<uint32_t>(max_char, chars[span.start + i]);
      Require(span.max_char == max_char &&
                  span.hash == segment::HashChars(chars + span.start, span.count),
              what + ": word " + std::to_string(w) + " has a wrong largest character or hash");
    }
  });
}

}  // namespace detail

// Cuts the lines of `input` (each with its line end; the undecodable ones left out, as no
// Python str holds them) and an empty text as one batch, in chunks of a few characters on two
// workers and this thread, with the mixed and the search cut. Requires the chunks to come in
// order and cover every text once, and every text's words to be those of its own cut of the
// UTF-8 form (which, for the mixed cut, tile the text).
inline void CheckCutInChunks(const segment::Jieba& jieba, const std::string& input) {
  using detail::Require;
  static parallel::WorkerPool pool(2);
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<detail::StoredText>> stored;
  std::vector<segment::CharsView> texts;
  for (size_t start = 0, end = 0; start < input.size(); start = end) {
    end = input.find('\n', start);
    end = end == std::string::npos ? input.size() : end + 1;
    std::string line = input.substr(start, end - start);
    segment::RuneStrArray runes;
    if (segment::DecodeRunesInString(line, runes)) {
      stored.push_back(std::make_unique<detail::StoredText>(runes));
      texts.push_back(stored.back()->View());
      lines.push_back(std::move(line));
    }
  }
  lines.emplace_back();
  texts.push_back(segment::CharsView{nullptr, 0, 1});

  const struct {
    segment::DecodedCut cut;
    bool search;
    const char* name;
  } cuts[] = {{&segment::Jieba::CutDecoded, false, "batch mixed cut"},
              {&segment::Jieba::CutForSearchDecoded, true, "batch search cut"}};
  for (const auto& batch : cuts) {  // not a structured binding: C++17 lambdas cannot capture one
    size_t next = 0;                // the first text of the chunk expected next
    batch::CutInChunks(
        jieba, batch.cut, texts, pool,
        [&](const batch::CutChunk& chunk) {
          Require(chunk.first == next && !chunk.ends.empty(),
                  std::string(batch.name) + ": chunk out of order");
          size_t begin = 0;
          for (size_t j = 0; j < chunk.ends.size(); ++j, ++next) {
            const std::vector<segment::WordSpan> spans(chunk.spans.begin() + begin,
                                                       chunk.spans.begin() + chunk.ends[j]);
            begin = chunk.ends[j];
            std::vector<segment::Word> words;
            if (batch.search) {
              jieba.GetQuerySegment().Cut(lines[next], words, true);
            } else {
              jieba.GetMixSegment().Cut(lines[next], words, true);
            }
            detail::RequireSameWords(spans, words, texts[next], batch.name);
          }
        },
        /*chunk_chars=*/7);
    Require(next == texts.size(), std::string(batch.name) + ": texts left out");
  }
}

}  // namespace vevu::fuzzing

#endif  // VEVUVUVIRIV_FUZZ_CUT_CHECKS_H_
