// The tokens of a text as strings, by exactly the rule the texts pass counts (token_rule.h):
// the chosen cut, the words the WordFilter keeps, then the bigrams of kept words when chosen.
// A search cuts its queries with it, so that they land in the token space of the documents.
//
//   batch::Choices choices;  // search cut; whitespace, punctuation and stop words dropped
//   std::vector<std::string> tokens = batch::TextTokens(jieba, text, choices);
//
// The kept words come in cut order, the bigrams after them in text order. Each call cuts on
// this thread's reusable scratch (segment::ScratchLease): threads may share one Jieba. A
// failed step (std::bad_alloc) leaves nothing behind.
#ifndef VEVUVUVIRIV_NATIVE_BATCH_TEXT_TOKENS_H_
#define VEVUVUVIRIV_NATIVE_BATCH_TEXT_TOKENS_H_

#include <algorithm>  // std::sort of the bigrams
#include <cstddef>    // size_t
#include <string>     // tokens
#include <utility>    // std::move
#include <vector>     // verdicts and tokens

#include "native/batch/bigrams.h"     // ForEachBigram
#include "native/batch/token_rule.h"  // Choices, Text, detail::WordFilter
#include "native/segment/code_point_cut.h"
#include "native/segment/jieba.h"
#include "native/util/utf8.h"  // AppendUtf8

namespace vevu::batch {

// Returns the tokens of `text` under `choices`.
inline std::vector<std::string> TextTokens(const segment::Jieba& jieba, const Text& text,
                                           const Choices& choices) {
  segment::ScratchLease lease;
  segment::CutScratch& scratch = lease.Get();
  segment::Decode(text, scratch);
  scratch.words.clear();
  if (choices.cut == Cut::kSearch) {
    jieba.CutForSearchDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
  } else {
    jieba.CutDecoded(scratch.Begin(), scratch.End(), scratch.words, scratch.buffers);
  }
  const detail::WordFilter filter(jieba, choices);
  std::vector<std::string> tokens;
  std::vector<char> kept(scratch.words.size());
  std::string word;
  for (size_t k = 0; k < scratch.words.size(); ++k) {
    const segment::WordRange range = scratch.words[k];
    word.clear();
    for (const segment::RuneStr* r = range.left; r <= range.right; ++r) {
      util::AppendUtf8(r->rune, word);
    }
    kept[k] = filter.Keeps(range.left, range.right, word);
    if (kept[k]) tokens.push_back(word);
  }
  if (choices.bigrams) {
    // ForEachBigram goes from the last word to the first: the bigrams' first characters, sorted,
    // give text order.
    std::vector<const segment::RuneStr*> firsts;
    ForEachBigram(
        scratch.End(), scratch.words, scratch.words.size(),
        [&kept](size_t k) { return kept[k] != 0; },
        [&firsts](const segment::RuneStr* first, size_t) { firsts.push_back(first); });
    std::sort(firsts.begin(), firsts.end());
    for (const segment::RuneStr* first : firsts) {
      std::string bigram;
      util::AppendUtf8(first[0].rune, bigram);
      util::AppendUtf8(first[1].rune, bigram);
      tokens.push_back(std::move(bigram));
    }
  }
  return tokens;
}

}  // namespace vevu::batch

#endif  // VEVUVUVIRIV_NATIVE_BATCH_TEXT_TOKENS_H_
