// The texts pass's properties on any input over the small data set: training on texts and
// encoding them in one pass equals cutting each text, dropping the words the choices drop and
// handing the token lists to BM25, whatever the threads and chunks; and the pass concatenates
// (texts A then B trained in two calls equal A + B in one, and the rows of A + B are those of
// A followed by those of B).
//
//   fuzzing::CheckTexts(fuzzing::SmallJieba(), input);  // throws PropertyViolation when broken
//
// The input's first byte picks the choices (cut, filters, bigrams); the rest, as UTF-8, holds the
// texts, one a line. Input that is not UTF-8 of code points without surrogates is skipped: the
// pass takes only such texts (a Python str).
#ifndef VEVUVUVIRIV_FUZZ_TEXTS_CHECKS_H_
#define VEVUVUVIRIV_FUZZ_TEXTS_CHECKS_H_

#include <cstddef>      // size_t
#include <string>       // the input
#include <string_view>  // token views
#include <vector>       // texts and tokens

#include "fuzz/support.h"  // PropertyViolation, detail::Require
#include "native/batch/bigrams.h"
#include "native/batch/texts_to_bm25.h"
#include "native/bm25/bm25.h"
#include "native/bm25/sparse_rows.h"
#include "native/bm25/token_batch.h"
#include "native/parallel/worker_pool.h"
#include "native/segment/jieba.h"
#include "native/segment/unicode.h"  // DecodeRunesInString
#include "native/util/utf8.h"

namespace vevu::fuzzing {
namespace detail {

// The texts of an input: each line's code points and its UTF-8.
struct InputTexts {
  std::vector<std::u32string> code_points;
  std::vector<std::string> utf8;
  std::vector<batch::Text> views;
};

// Returns false when `bytes` does not decode to code points without surrogates. The texts' UTF-8
// is written from the code points (the decoder takes some forms that are not strict UTF-8).
inline bool SplitTexts(const std::string& bytes, InputTexts& out) {
  segment::RuneArray runes;
  if (!segment::DecodeRunesInString(bytes.data(), bytes.size(), runes)) return false;
  out.code_points.emplace_back();
  for (const segment::Rune rune : runes) {
    if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) return false;
    if (rune == '\n') {
      out.code_points.emplace_back();
    } else {
      out.code_points.back() += static_cast<char32_t>(rune);
    }
  }
  for (const std::u32string& text : out.code_points) {
    out.utf8.emplace_back();
    for (const char32_t c : text) util::AppendUtf8(c, out.utf8.back());
    out.views.push_back(batch::Text{text.data(), text.size(), 4});
  }
  return true;
}

// The token lists of the texts as the Python side makes them: the cut's words less the dropped,
// then, if chosen, the bigrams: pairs of adjacent ideographs within the kept words of the plain
// cut, runs ending at each dropped word.
inline void ReferenceTokens(const segment::Jieba& jieba, const InputTexts& input,
                            const batch::Choices& choices, std::vector<std::string>& words,
                            bm25::TokenBatch& batch) {
  const uint8_t dropped = (choices.drop_whitespace ? batch::kFillerSpace : 0) |
                          (choices.drop_punctuation ? batch::kFillerPunctuation : 0);
  const auto& stop_words = jieba.GetKeywordExtractor().StopWords();
  const auto kept = [&](const std::string& word, const segment::RuneArray& runes) {
    bool filler = dropped != 0;
    for (const segment::Rune rune : runes)
      filler = filler && (batch::FillerClasses(rune) & dropped);
    return !filler && !(choices.drop_stop_words && stop_words.count(word) != 0);
  };
  std::vector<size_t> ends;
  for (const std::string& text : input.utf8) {
    std::vector<std::string> cut;
    if (choices.cut == batch::Cut::kSearch) {
      jieba.CutForSearch(text, cut);
    } else {
      jieba.Cut(text, cut);
    }
    for (const std::string& word : cut) {
      segment::RuneArray runes;
      segment::DecodeRunesInString(word.data(), word.size(), runes);
      if (kept(word, runes)) words.push_back(word);
    }
    if (choices.bigrams) {
      std::vector<std::string> plain;
      jieba.Cut(text, plain);
      std::u32string runs;  // the kept words' code points, a 0 for each dropped word
      for (const std::string& word : plain) {
        segment::RuneArray runes;
        segment::DecodeRunesInString(word.data(), word.size(), runes);
        if (!kept(word, runes)) {
          runs += U'\0';
          continue;
        }
        for (const segment::Rune rune : runes) runs += static_cast<char32_t>(rune);
      }
      for (size_t i = 0; i + 1 < runs.size(); ++i) {
        if (!batch::IsIdeograph(runs[i]) || !batch::IsIdeograph(runs[i + 1])) continue;
        words.emplace_back();
        util::AppendUtf8(runs[i], words.back());
        util::AppendUtf8(runs[i + 1], words.back());
      }
    }
    ends.push_back(words.size());
  }
  size_t word = 0;  // views taken once `words` no longer grows
  for (const size_t end : ends) {
    for (; word < end; ++word) batch.Add(words[word]);
    batch.EndDocument();
  }
}

inline bool SameRows(const bm25::SparseRows& a, const bm25::SparseRows& b) {
  return a.indptr() == b.indptr() && a.indices() == b.indices() && a.data() == b.data();
}

}  // namespace detail

inline void CheckTexts(const segment::Jieba& jieba, const std::string& input) {
  using detail::Require;
  if (input.empty()) return;
  batch::Choices choices;
  const auto pick = static_cast<unsigned char>(input[0]);
  choices.cut = (pick & 1) != 0 ? batch::Cut::kDefault : batch::Cut::kSearch;
  choices.drop_whitespace = (pick & 2) == 0;
  choices.drop_punctuation = (pick & 4) == 0;
  choices.drop_stop_words = (pick & 8) == 0;
  choices.bigrams = (pick & 32) != 0;
  const bm25::BM25::Frequency frequency =
      (pick & 16) != 0 ? bm25::BM25::Frequency::kOccurrences : bm25::BM25::Frequency::kDocuments;
  detail::InputTexts in;
  if (!detail::SplitTexts(input.substr(1), in)) return;

  std::vector<std::string> words;
  bm25::TokenBatch batch;
  detail::ReferenceTokens(jieba, in, choices, words, batch);
  bm25::BM25 expected(0.75, 1.2, frequency);
  expected.train(batch);
  bool has_tokens = false;
  for (size_t i = 0; i < batch.size(); ++i) has_tokens = has_tokens || !batch.document(i).empty();
  bm25::SparseRows expected_documents;
  bm25::SparseRows expected_queries;
  if (has_tokens) {
    expected.append_documents(batch, expected_documents);
    expected.append_queries(batch, expected_queries);
  }

  static parallel::WorkerPool pool(2);
  // One thread in one chunk, then three threads in chunks of a few characters.
  for (const auto& [threads, chunk_chars] : {std::pair<size_t, size_t>{1, 1 << 14}, {3, 4}}) {
    bm25::BM25 trained(0.75, 1.2, frequency);
    batch::TrainTexts(trained, jieba, in.views, choices, threads, pool, chunk_chars);
    Require(trained.dumps() == expected.dumps(), "TrainTexts differs from train");
    bm25::BM25 both(0.75, 1.2, frequency);
    bm25::SparseRows rows;
    batch::TrainAndEncodeTexts(both, jieba, in.views, choices, threads, pool, rows, chunk_chars);
    Require(both.dumps() == expected.dumps(), "TrainAndEncodeTexts differs from train");
    if (!has_tokens) continue;
    Require(detail::SameRows(rows, expected_documents),
            "TrainAndEncodeTexts differs from append_documents");
    for (const auto kind : {batch::Kind::kDocuments, batch::Kind::kQueries}) {
      bm25::SparseRows encoded;
      batch::EncodeTexts(trained, jieba, in.views, choices, kind, threads, pool, encoded,
                         chunk_chars);
      Require(detail::SameRows(
                  encoded, kind == batch::Kind::kDocuments ? expected_documents : expected_queries),
              "EncodeTexts differs from the batch encoders");
    }
  }

  // Concatenation: the first half of the texts, then the rest, in two calls.
  const size_t half = in.views.size() / 2;
  if (half == 0) return;
  const std::vector<batch::Text> first(in.views.begin(), in.views.begin() + half);
  const std::vector<batch::Text> rest(in.views.begin() + half, in.views.end());
  bm25::BM25 twice(0.75, 1.2, frequency);
  batch::TrainTexts(twice, jieba, first, choices, 2, pool, 8);
  batch::TrainTexts(twice, jieba, rest, choices, 2, pool, 8);
  Require(twice.dumps() == expected.dumps(), "training in two calls differs from one");
  if (!has_tokens) return;
  bm25::SparseRows parts;
  batch::EncodeTexts(expected, jieba, first, choices, batch::Kind::kDocuments, 2, pool, parts, 8);
  batch::EncodeTexts(expected, jieba, rest, choices, batch::Kind::kDocuments, 2, pool, parts, 8);
  Require(detail::SameRows(parts, expected_documents), "rows of two calls differ from one");
}

}  // namespace vevu::fuzzing

#endif  // VEVUVUVIRIV_FUZZ_TEXTS_CHECKS_H_
