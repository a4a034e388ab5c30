// One thread's storage for a call of the texts pass (Worker): the cut's buffers, its word table,
// the distinct tokens of the document being counted and the counts of the documents it trained;
// Worker::Count cuts one text and counts its tokens (and their bigrams when chosen).
//
//   detail::Worker worker;
//   const size_t tokens = worker.Count(jieba, text, choices, filter);
//   for (const detail::DocumentToken& token : worker.document) use(token.column(), token.tf);
//
// Thread-safety: a Worker is used by one thread at a time (the pool of workers, util::ObjectPool,
// lends each to one thread); the segmenter and filter are only read. Ownership: the worker owns
// its buffers and keeps no pointer into the text after Count returns. A failed Count
// (std::bad_alloc) leaves the current document's tokens unspecified; the word table and the
// trained counts stay valid.
#ifndef VEVUVUVIRIV_NATIVE_BATCH_WORKER_H_
#define VEVUVUVIRIV_NATIVE_BATCH_WORKER_H_

#include <algorithm>  // std::min
#include <cstddef>    // size_t
#include <cstdint>    // uint32_t, int64_t
#include <vector>     // everything else

#include "native/batch/bigrams.h"     // ForEachBigram, IsIdeograph
#include "native/batch/row_sort.h"    // DocumentToken
#include "native/batch/token_rule.h"  // Choices, Cut, Text, WordFilter
#include "native/batch/word_table.h"
#include "native/bm25/bm25.h"               // BM25::SparsePositions
#include "native/bm25/sparse_rows.h"        // SparseRows::Entry
#include "native/segment/code_point_cut.h"  // VisitChars
#include "native/segment/jieba.h"

namespace vevu::batch::detail {

// One thread's storage for a call: the cut's buffers, the word table and the counts of the
// documents it trained.
struct Worker {
  // How many words ahead of its lookup a word's slot is prefetched: enough to cover a memory
  // load with the lookups in between.
  static constexpr size_t kPrefetchAhead = 8;

  segment::DecodedRunes decoded;  // the text being counted
  std::vector<segment::WordRange> words;
  std::vector<WordTable::Key> keys;  // of each word of `words`
  std::vector<uint32_t> places;      // each cut word's place in `document` + 1 (0: dropped)
  segment::CutBuffers buffers;
  WordTable table;
  std::vector<DocumentToken> document;  // the current document's tokens, once each
  std::vector<DocumentToken> sorted;    // SortByKey's working storage
  std::vector<uint32_t> buckets;        // the same
  std::vector<int64_t> counts;          // by word id: what the trained documents add to its count
  uint32_t stamp = 0;                   // documents counted so far (fewer than 2^32 texts)
  int64_t documents = 0;                // trained documents (with at least one token)
  int64_t length = 0;                   // their tokens
  std::vector<bm25::SparseRows::Entry> entries;
  bm25::BM25::SparsePositions weights;

  // Cuts `text` and counts its tokens: `document` holds each token once with its occurrences.
  // Returns the number of tokens.
  size_t Count(const segment::Jieba& jieba, const Text& text, const Choices& choices,
               const WordFilter& filter) {
    segment::DecodeRunes(text, decoded);
    words.clear();
    const segment::RuneStr* const begin = decoded.runes.get();
    const segment::RuneStr* const end = begin + text.length;
    if (choices.cut == Cut::kSearch) {
      jieba.CutForSearchDecoded(begin, end, words, buffers);
    } else {
      jieba.CutDecoded(begin, end, words, buffers);
    }
    ++stamp;
    document.clear();
    if (!choices.bigrams) return CountWords<Counted::kKept>(0, filter);
    const size_t cut_words = words.size();
    // The bigrams' slots are loaded while the words are counted: each pair of adjacent
    // ideographs, a superset of the bigrams (a hint: what is counted does not depend on it).
    for (size_t i = 0; i + 1 < text.length; ++i) {  // (no buffer yet for a first empty text)
      if (IsIdeograph(begin[i].rune) && IsIdeograph(begin[i + 1].rune)) {
        table.Prefetch(WordTable::KeyOf(begin + i, begin + i + 1).hash);
      }
    }
    size_t tokens = CountWords<Counted::kKeptNotingPlaces>(0, filter);
    // Bigrams follow as two-character words of their own, in the same table, so one equal to a
    // word is its token; the filter's verdict is for words: every bigram counts. A bigram that
    // is a whole kept word of the cut (most words have two characters) is counted where that
    // word was, without a second lookup.
    ForEachBigram(
        end, words, cut_words, [this](size_t k) { return places[k] != 0; },
        [this, &tokens](const segment::RuneStr* first, size_t k) {
          if (words[k].left == first && words[k].right == first + 1) {
            ++document[places[k] - 1].tf;
            ++tokens;
          } else {
            words.emplace_back(first, first + 1);
          }
        });
    tokens += CountWords<Counted::kEvery>(cut_words, filter);
    return tokens;
  }

 private:
  enum class Counted {
    kKept,              // the words the filter keeps
    kKeptNotingPlaces,  // the same, noting in `places` where each word is in `document`
    kEvery,             // every one (bigrams)
  };

  // Counts words[first, end) into `document` (begun for this text) as `kWhich` says. Returns the
  // number counted.
  template <Counted kWhich>
  size_t CountWords(size_t first, const WordFilter& filter) {
    const size_t count = words.size();
    if constexpr (kWhich == Counted::kKeptNotingPlaces) places.resize(count);
    keys.resize(count);
    for (size_t k = first; k < count; ++k) {
      keys[k] = WordTable::KeyOf(words[k].left, words[k].right);
    }
    for (size_t k = first; k < std::min(first + kPrefetchAhead, count); ++k) {
      table.Prefetch(keys[k].hash);
    }
    size_t tokens = 0;
    for (size_t k = first; k < count; ++k) {
      if (k + kPrefetchAhead < count) table.Prefetch(keys[k + kPrefetchAhead].hash);
      WordTable::Slot& slot = table.Find(words[k].left, keys[k], filter);
      if constexpr (kWhich != Counted::kEvery) {
        if (!slot.kept()) {
          if constexpr (kWhich == Counted::kKeptNotingPlaces) places[k] = 0;
          continue;
        }
      }
      ++tokens;
      if (slot.stamp != stamp) {
        slot.stamp = stamp;
        slot.position = static_cast<uint32_t>(document.size());
        document.push_back(DocumentToken{uint64_t{slot.column} << 32 | (slot.id - 1), 1});
      } else {
        ++document[slot.position].tf;
      }
      if constexpr (kWhich == Counted::kKeptNotingPlaces) places[k] = slot.position + 1;
    }
    return tokens;
  }
};

}  // namespace vevu::batch::detail

#endif  // VEVUVUVIRIV_NATIVE_BATCH_WORKER_H_
