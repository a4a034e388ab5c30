// Texts to BM25 statistics and sparse rows in one native pass: cut each text, keep the words that
// are tokens, count them per document, and train on the counts or encode them, without making a
// token list per text.
//
//   const std::u32string text = U"北京大学的学生";
//   const std::vector<texts::Text> input = {texts::Text{text.data(), text.size(), 4}};
//   texts::Choices choices;                 // search cut; fillers and stop words dropped
//   texts::TrainTexts(bm25, jieba, input, choices, /*threads=*/2, WorkerPool::Shared());
//   SparseRows rows;
//   texts::EncodeTexts(bm25, jieba, input, choices, texts::Kind::kDocuments, 2,
//                      WorkerPool::Shared(), rows);
//
// The result is exactly that of the token lists path: the words of the cut, less the dropped
// ones, given to BM25::train (TokenBatch) or to append_documents / append_queries, bit for bit,
// whatever the number of threads. How: worker threads cut chunks of consecutive texts; each
// thread keeps its own word table (a word's code points, UTF-8 text, column and verdict stored
// once, however often it occurs) and, when training, its own counts, which are added up in a
// fixed order at the end (integers: the sum does not depend on who counted what); rows are
// made per chunk and joined in text order.
//
// Thread-safety: the encoder must not change during a call (the caller holds its lock: shared
// for encoding, exclusive for training); the segmenter is read-only. The texts' characters must
// stay unchanged and alive for the call. Failures: TrainTexts changes the encoder only in its
// last step, all or nothing; EncodeTexts leaves `rows` as it was when it throws.
#ifndef VEVUVUVIRIV_CSRC_TEXTS_TEXTSTOBM25_HPP_
#define VEVUVUVIRIV_CSRC_TEXTS_TEXTSTOBM25_HPP_

#include <algorithm>      // std::sort, std::min, std::max
#include <cstddef>        // size_t
#include <cstdint>        // uint8_t, uint32_t, uint64_t, int64_t
#include <functional>     // std::function of the parallel loop
#include <limits>         // the 32-bit count limit
#include <memory>         // std::unique_ptr
#include <mutex>          // the idle workers' list
#include <stdexcept>      // std::overflow_error
#include <string>         // UTF-8 texts of words
#include <string_view>    // word texts
#include <unordered_map>  // the merge of several threads' counts
#include <unordered_set>  // the stop words
#include <utility>        // std::pair
#include <vector>         // everything else

#include "bm25/bm25.h"
#include "bm25/murmur3.h"
#include "bm25/sparse_rows.h"
#include "csrc/parallel/OrderedParallelFor.hpp"
#include "csrc/parallel/WorkerPool.hpp"
#include "csrc/texts/FillerTable.hpp"
#include "csrc/tokenizer/jieba/Jieba.hpp"

namespace quarn::typing::text::texts {

// A text as its code points in their storage width: `length` code points of `width` bytes each
// (1, 2 or 4: a Python str's storage, or UTF-32), none of them a surrogate.
struct Text {
  const void* chars;
  size_t length;
  uint8_t width;
};

enum class Cut {
  kDefault,  // Jieba::CutDecoded: the mixed cut, HMM on
  kSearch,   // Jieba::CutForSearchDecoded: sub-words before each long word
};

// Which words of a cut are tokens. A word is dropped when every one of its characters is in a
// dropped class (whitespace: str.isspace; punctuation: general category P*), or when it is one
// of the segmenter's stop words (the lines of its stop-word file, as the engine holds them).
struct Choices {
  Cut cut = Cut::kSearch;
  bool drop_whitespace = true;
  bool drop_punctuation = true;
  bool drop_stop_words = true;
};

enum class Kind { kDocuments, kQueries };

namespace detail {

constexpr size_t kChunkChars = size_t{1} << 14;  // code points of the texts of one chunk
constexpr int64_t kCountMax = std::numeric_limits<int32_t>::max();

// Calls visit(chars, length) with the text's characters typed by their width.
template <class Visit>
void VisitChars(const Text& text, Visit&& visit) {
  switch (text.width) {
    case 1:
      return visit(static_cast<const uint8_t*>(text.chars), text.length);
    case 2:
      return visit(static_cast<const uint16_t*>(text.chars), text.length);
    default:
      return visit(static_cast<const uint32_t*>(text.chars), text.length);
  }
}

// Appends the UTF-8 form of the code point `c` (not a surrogate) to `out`.
inline void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decides once per distinct word whether it is a token.
class WordFilter {
 public:
  WordFilter(const jieba::Jieba& jieba, const Choices& choices)
      : stop_words_(choices.drop_stop_words ? &jieba.GetKeywordExtractor().StopWords() : nullptr),
        dropped_classes_(
            static_cast<uint8_t>((choices.drop_whitespace ? kFillerSpace : 0) |
                                 (choices.drop_punctuation ? kFillerPunctuation : 0))) {}

  // True when the word of the code points [left, right] and UTF-8 text `text` is a token.
  bool Keeps(const jieba::RuneStr* left, const jieba::RuneStr* right,
             const std::string& text) const {
    return !IsFiller(left, right) && (stop_words_ == nullptr || stop_words_->count(text) == 0);
  }

 private:
  bool IsFiller(const jieba::RuneStr* left, const jieba::RuneStr* right) const {
    if (dropped_classes_ == 0) return false;
    for (const jieba::RuneStr* r = left; r <= right; ++r) {
      // Letters, digits and ideographs (most words' first character) settle it at once.
      if ((FillerClasses(r->rune) & dropped_classes_) == 0) return false;
    }
    return true;
  }

  const std::unordered_set<std::string>* stop_words_;
  uint8_t dropped_classes_;
};

// One thread's distinct words: an open-addressing table keyed by the words' code points. What
// every occurrence needs (the word's first code points, its verdict, column and count in the
// current document) sits in the table's slots themselves, so that a lookup touches one slot;
// the rest (all code points, UTF-8 text, counts over the call) is stored once per word beside
// it. Not safe for concurrent use.
class WordTable {
 public:
  struct Slot {
    uint32_t tag = 0;           // the hash's high half
    uint32_t id = 0;            // the word's id + 1; 0 for a free slot
    uint32_t head[2] = {0, 0};  // its first two code points (0 past its end)
    uint32_t length = 0;        // its code points
    uint32_t column = 0;        // BM25::token_index of its text
    uint32_t tf = 0;            // occurrences in the document of `stamp` (below 2^32 chars)
    uint32_t stamp = 0;         // the last document that held it
    bool kept = false;          // a token, not a dropped word
  };
  struct Word {
    size_t key;            // offset of its code points in keys_
    size_t text;           // offset of its UTF-8 text in texts_
    uint32_t text_length;  // bytes
    uint32_t slot;         // where it is in the table
    int64_t count = 0;     // what the documents trained so far add to its count
    bool has_idf = false;  // idf below is set
    double idf = 0.0;
  };

  WordTable() : slots_(kInitialSlots) {}

  // Returns the slot of the word of the code points [left, right], added (its verdict from
  // `filter`) when it is new. Adding may move the slots: use the slot before the next Find, and
  // hold a word by its id.
  Slot& Find(const jieba::RuneStr* left, const jieba::RuneStr* right, const WordFilter& filter) {
    const auto length = static_cast<uint32_t>(right - left + 1);
    const uint64_t hash = Hash(length, [left](uint32_t i) { return left[i].rune; });
    const auto tag = static_cast<uint32_t>(hash >> 32);
    const uint32_t head0 = left[0].rune;
    const uint32_t head1 = length > 1 ? left[1].rune : 0;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == 0) return Add(left, length, hash, i, filter);
      if (slot.tag == tag && slot.length == length && slot.head[0] == head0 &&
          slot.head[1] == head1 && (length <= 2 || SameTail(words_[slot.id - 1], left, length))) {
        return slot;
      }
    }
  }

  const Slot& SlotOf(uint32_t id) const { return slots_[words_[id].slot]; }
  std::string_view Text(uint32_t id) const {
    return std::string_view(texts_.data() + words_[id].text, words_[id].text_length);
  }
  std::vector<Word>& words() { return words_; }
  const std::vector<Word>& words() const { return words_; }

 private:
  static constexpr size_t kInitialSlots = 1024;

  // Returns the hash of the `length` code points code_point(0), code_point(1), ...
  template <class CodePoint>
  static uint64_t Hash(uint32_t length, CodePoint&& code_point) {
    uint64_t h = length * 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < length; ++i) {
      h = (h ^ code_point(i)) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    return h ^ (h >> 29);
  }

  // True when the code points after the first two are the word's (read only for longer words:
  // the word lies outside the slot).
  bool SameTail(const Word& word, const jieba::RuneStr* left, uint32_t length) const {
    const uint32_t* key = keys_.data() + word.key;
    for (uint32_t i = 2; i < length; ++i) {
      if (key[i] != left[i].rune) return false;
    }
    return true;
  }

  Slot& Add(const jieba::RuneStr* left, uint32_t length, uint64_t hash, size_t at,
            const WordFilter& filter) {
    scratch_.clear();
    for (uint32_t i = 0; i < length; ++i) AppendUtf8(left[i].rune, scratch_);
    Slot slot;
    slot.tag = static_cast<uint32_t>(hash >> 32);
    slot.head[0] = left[0].rune;
    slot.head[1] = length > 1 ? left[1].rune : 0;
    slot.length = length;
    slot.column = BM25::token_index(scratch_);
    slot.kept = filter.Keeps(left, left + length - 1, scratch_);
    Word word;
    word.key = keys_.size();
    word.text = texts_.size();
    word.text_length = static_cast<uint32_t>(scratch_.size());
    MakeRoom(words_, 1);  // nothing below throws once these have room
    MakeRoom(keys_, length);
    MakeRoom(texts_, scratch_.size());
    if (2 * (words_.size() + 1) > slots_.size()) {
      Grow();
      at = FreeSlot(hash);
    }
    for (uint32_t i = 0; i < length; ++i) keys_.push_back(left[i].rune);
    texts_ += scratch_;
    word.slot = static_cast<uint32_t>(at);
    words_.push_back(word);
    slot.id = static_cast<uint32_t>(words_.size());
    slots_[at] = slot;
    return slots_[at];
  }

  // Makes room for `more` elements in `array`, growing it geometrically.
  template <class Array>
  static void MakeRoom(Array& array, size_t more) {
    const size_t needed = array.size() + more;
    if (needed > array.capacity()) array.reserve(std::max(needed, 2 * array.capacity()));
  }

  size_t FreeSlot(uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].id != 0) i = (i + 1) & mask;
    return i;
  }

  void Grow() {
    if (words_.size() >= std::numeric_limits<uint32_t>::max() / 4) {
      throw std::length_error("too many distinct words");
    }
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.id == 0) continue;
      // The tag is the hash's high half; the slot index needs its low bits: hash again.
      Word& word = words_[slot.id - 1];
      const uint32_t* key = keys_.data() + word.key;
      const size_t at = FreeSlot(Hash(slot.length, [key](uint32_t i) { return key[i]; }));
      slots_[at] = slot;
      word.slot = static_cast<uint32_t>(at);
    }
  }

  std::vector<Slot> slots_;
  std::vector<Word> words_;
  std::vector<uint32_t> keys_;  // code points of every word, back to back
  std::string texts_;           // UTF-8 of every word, back to back
  std::string scratch_;         // the UTF-8 of the word being added
};

// One thread's storage for a call: the cut's buffers, the word table and the counts of the
// documents it trained.
struct Worker {
  std::unique_ptr<jieba::RuneStr[]> runes;
  size_t rune_capacity = 0;
  std::vector<jieba::WordRange> words;
  jieba::CutBuffers buffers;
  WordTable table;
  std::vector<uint32_t> distinct;   // ids of the current document's tokens, once each
  uint32_t stamp = 0;               // documents counted so far (fewer than 2^32 texts)
  int64_t documents = 0;            // trained documents (with at least one token)
  int64_t length = 0;               // their tokens
  std::vector<uint64_t> sort_keys;  // column and id of each distinct token
  std::vector<SparseRows::Entry> entries;
  BM25::SparsePositions weights;

  // Cuts `text` and counts its tokens: `distinct` holds each token once, its `tf` the
  // occurrences. Returns the number of tokens.
  size_t Count(const jieba::Jieba& jieba, const Text& text, Cut cut, const WordFilter& filter) {
    Decode(text);
    words.clear();
    const jieba::RuneStr* const begin = runes.get();
    const jieba::RuneStr* const end = begin + text.length;
    if (cut == Cut::kSearch) {
      jieba.CutForSearchDecoded(begin, end, words, buffers);
    } else {
      jieba.CutDecoded(begin, end, words, buffers);
    }
    ++stamp;
    distinct.clear();
    size_t tokens = 0;
    for (const jieba::WordRange& range : words) {
      WordTable::Slot& slot = table.Find(range.left, range.right, filter);
      if (!slot.kept) continue;
      ++tokens;
      if (slot.stamp != stamp) {
        slot.stamp = stamp;
        slot.tf = 0;
        distinct.push_back(slot.id - 1);
      }
      ++slot.tf;
    }
    return tokens;
  }

 private:
  void Decode(const Text& text) {
    if (text.length > rune_capacity) {
      runes.reset();
      runes.reset(new jieba::RuneStr[text.length]);  // filled below
      rune_capacity = text.length;
    }
    jieba::RuneStr* const out = runes.get();
    VisitChars(text, [&](const auto* chars, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        out[i] = jieba::RuneStr{chars[i], 0, 0, static_cast<uint32_t>(i), 1};
      }
    });
  }
};

// The workers of one call, lent to whichever thread does a chunk: a thread takes an idle one or
// makes a new one, so there are never more workers than threads taking part at once.
class WorkerSet {
 public:
  // Lends one worker for its lifetime.
  class Lease {
   public:
    explicit Lease(WorkerSet& set) : set_(set), worker_(set.Acquire()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { set_.Release(worker_); }
    Worker& worker() { return worker_; }

   private:
    WorkerSet& set_;
    Worker& worker_;
  };

  // Every worker made, in the order they were made. Only while no lease is out.
  const std::vector<std::unique_ptr<Worker>>& all() const { return all_; }

 private:
  Worker& Acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      Worker* const worker = idle_.back();
      idle_.pop_back();
      return *worker;
    }
    idle_.reserve(all_.size() + 1);  // so that Release cannot throw
    all_.push_back(std::make_unique<Worker>());
    return *all_.back();
  }

  void Release(Worker& worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(&worker);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> all_;
  std::vector<Worker*> idle_;
};

// Returns where each chunk of consecutive texts ends: chunks of about `chunk_chars` code points
// (an empty text counts as one), a longer text alone.
inline std::vector<size_t> ChunkEnds(const std::vector<Text>& texts, size_t chunk_chars) {
  std::vector<size_t> ends;
  size_t chars = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    chars += texts[i].length + 1;
    if (chars >= chunk_chars || i + 1 == texts.size()) {
      ends.push_back(i + 1);
      chars = 0;
    }
  }
  return ends;
}

// Runs work(k) for every k in [0, count) on up to `threads` threads (the calling one included)
// and consume(k) on the calling thread in order of k; see OrderedParallelFor.
template <class Consume>
void RunInOrder(size_t count, size_t threads, parallel::WorkerPool& pool,
                const std::function<void(size_t)>& work, Consume&& consume) {
  if (count == 0) return;
  const size_t helpers = std::min(std::max<size_t>(threads, 1) - 1, count - 1);
  parallel::OrderedParallelFor(pool, count, {helpers, 2 * (helpers + 1)}, work,
                               std::forward<Consume>(consume));
}

// Runs work(worker, first, last, k) for the texts [first, last) of every chunk k, each with a
// worker of `set`, and consume(k) in chunk order; see RunInOrder.
template <class Work, class Consume>
void ForEachChunk(const std::vector<Text>& texts, size_t chunk_chars, size_t threads,
                  parallel::WorkerPool& pool, WorkerSet& set, Work&& work, Consume&& consume) {
  const std::vector<size_t> ends = ChunkEnds(texts, chunk_chars);
  RunInOrder(
      ends.size(), threads, pool,
      [&](size_t k) {
        WorkerSet::Lease lease(set);
        work(lease.worker(), k == 0 ? 0 : ends[k - 1], ends[k], k);
      },
      std::forward<Consume>(consume));
}

// Throws std::overflow_error, as BM25 does, for a document with more tokens than a count holds.
inline void CheckDocumentSize(size_t tokens) {
  if (tokens > static_cast<size_t>(kCountMax)) {
    throw std::overflow_error("BM25 document has more than 2147483647 tokens");
  }
}

// Adds the document the worker just counted (`tokens` tokens) to its counts.
inline void CountDocument(const BM25& bm25, Worker& worker, size_t tokens) {
  if (tokens == 0) return;  // skipped, as an empty token list is
  CheckDocumentSize(tokens);
  ++worker.documents;
  worker.length += static_cast<int64_t>(tokens);
  std::vector<WordTable::Word>& words = worker.table.words();
  for (const uint32_t id : worker.distinct) {
    const auto tf = static_cast<int32_t>(worker.table.SlotOf(id).tf);
    words[id].count += bm25._count_added(tf);
  }
}

// Sorts the worker's distinct tokens into the order of a document row: ascending columns, the
// words of one column in ascending byte order, which is the order in which the token-list
// encoders add the weights of words that share a column.
inline void SortForRow(Worker& worker) {
  const WordTable& table = worker.table;
  std::vector<uint64_t>& keys = worker.sort_keys;
  keys.clear();
  for (const uint32_t id : worker.distinct) {
    keys.push_back(uint64_t{table.SlotOf(id).column} << 32 | id);
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) worker.distinct[i] = static_cast<uint32_t>(keys[i]);
  // Words that share a column (rare: a hash collision) go in byte order.
  const auto by_text = [&](uint32_t a, uint32_t b) { return table.Text(a) < table.Text(b); };
  for (size_t i = 0; i + 1 < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] >> 32 == keys[i] >> 32) ++j;
    if (j - i > 1) std::sort(worker.distinct.begin() + i, worker.distinct.begin() + j, by_text);
    i = j;
  }
}

// Appends the document row of `count` distinct tokens in row order (see SortForRow), token k at
// column and count at(k), of a document of `tokens` tokens: BM25::append_document's row.
template <class ColumnAndCount>
void AppendDocumentRow(const BM25& bm25, size_t tokens, size_t count, ColumnAndCount&& at,
                       std::vector<SparseRows::Entry>& entries, SparseRows& rows) {
  entries.clear();
  if (count > 0) {
    bm25._require_statistics();
    CheckDocumentSize(tokens);
    const double length_factor = bm25._length_factor(tokens);
    for (size_t k = 0; k < count; ++k) {
      const auto [column, tf] = at(k);
      entries.push_back(SparseRows::Entry{
          column, BM25::_document_weight(length_factor, static_cast<int32_t>(tf))});
    }
  }
  rows.AppendSortedRow(entries);
}

// Appends the row of the document the worker just counted (`tokens` tokens).
inline void AppendDocumentRow(const BM25& bm25, Worker& worker, size_t tokens, SparseRows& rows) {
  SortForRow(worker);
  const WordTable& table = worker.table;
  AppendDocumentRow(
      bm25, tokens, worker.distinct.size(),
      [&](size_t k) {
        const WordTable::Slot& slot = table.SlotOf(worker.distinct[k]);
        return std::pair<uint32_t, uint32_t>(slot.column, slot.tf);
      },
      worker.entries, rows);
}

// Documents as their rows need them before the statistics are final: each one's length and,
// in row order, each of its tokens' column and count.
struct CountedRows {
  std::vector<uint32_t> lengths;  // tokens of each document (at most 2147483647)
  std::vector<size_t> ends;       // entries after each document
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // column and count
};

// Appends the document the worker just counted (`tokens` tokens) to `counted`.
inline void KeepCounts(Worker& worker, size_t tokens, CountedRows& counted) {
  CheckDocumentSize(tokens);
  SortForRow(worker);
  for (const uint32_t id : worker.distinct) {
    const WordTable::Slot& slot = worker.table.SlotOf(id);
    counted.entries.emplace_back(slot.column, slot.tf);
  }
  counted.lengths.push_back(static_cast<uint32_t>(tokens));
  counted.ends.push_back(counted.entries.size());
}

// Appends the row of each document of `counted`, weighed with the statistics of `bm25`.
inline void AppendCountedRows(const BM25& bm25, const CountedRows& counted,
                              std::vector<SparseRows::Entry>& entries, SparseRows& rows) {
  size_t begin = 0;
  for (size_t d = 0; d < counted.lengths.size(); ++d) {
    const size_t end = counted.ends[d];
    AppendDocumentRow(
        bm25, counted.lengths[d], end - begin, [&](size_t k) { return counted.entries[begin + k]; },
        entries, rows);
    begin = end;
  }
}

// Appends the row of the query the worker just counted: BM25::append_query's row.
inline void AppendQueryRow(const BM25& bm25, Worker& worker, size_t tokens, SparseRows& rows) {
  worker.entries.clear();
  if (tokens > 0) {
    bm25._require_statistics();
    const WordTable& table = worker.table;
    std::vector<WordTable::Word>& words = worker.table.words();
    // The weights are normalised by their sum in ascending byte order of the words.
    std::sort(worker.distinct.begin(), worker.distinct.end(),
              [&](uint32_t a, uint32_t b) { return table.Text(a) < table.Text(b); });
    worker.weights.clear();
    for (size_t i = 0; i < worker.distinct.size(); ++i) {
      const uint32_t id = worker.distinct[i];
      WordTable::Word& word = words[id];
      if (!word.has_idf) {
        word.idf = bm25.idf(std::string(table.Text(id)));
        word.has_idf = true;
      }
      worker.weights.emplace_back(i, word.idf);
    }
    BM25::_normalise(worker.weights);
    for (const auto& [i, weight] : worker.weights) {
      worker.entries.push_back(SparseRows::Entry{table.SlotOf(worker.distinct[i]).column, weight});
    }
  }
  rows.AppendRow(worker.entries);
}

// Adds the counts of every worker, in the order they were made, to `bm25` in one step.
inline void AddCounts(BM25& bm25, const WorkerSet& set) {
  std::vector<std::pair<std::string_view, int64_t>> totals;
  std::unordered_map<std::string_view, size_t> index;  // where a text is in totals
  const bool merging = set.all().size() > 1;
  int64_t documents = 0;
  int64_t length = 0;
  for (const auto& worker : set.all()) {
    documents += worker->documents;
    length += worker->length;
    const std::vector<WordTable::Word>& words = worker->table.words();
    for (uint32_t id = 0; id < words.size(); ++id) {
      const WordTable::Word& word = words[id];
      if (word.count == 0) continue;  // dropped, or never in a trained document
      const std::string_view text = worker->table.Text(id);
      if (!merging) {
        totals.emplace_back(text, word.count);
        continue;
      }
      const auto [at, added] = index.emplace(text, totals.size());
      if (added) {
        totals.emplace_back(text, word.count);
      } else {
        totals[at->second].second += word.count;
      }
    }
  }
  if (documents > kCountMax) {
    throw std::overflow_error("BM25 document count would exceed 2147483647");
  }
  std::vector<BM25::KeyCount> counts;
  counts.reserve(totals.size());
  for (const auto& [text, count] : totals) {
    if (count > kCountMax)
      throw std::overflow_error("BM25 count of a token would exceed 2147483647");
    counts.push_back(BM25::KeyCount{text, static_cast<int32_t>(count)});
  }
  bm25._add_counts(counts, static_cast<int32_t>(documents), length);
}

}  // namespace detail

// Adds each text's tokens as one document, as BM25::train of the token lists would (texts
// without tokens are skipped): all or nothing. Throws std::runtime_error "trainning tokens_vec
// should not be empty" for no texts, std::overflow_error when a count would pass its limit;
// `bm25` is unchanged on any failure. `threads` counts the calling thread; at most
// pool.Size() others help. Chunks of work hold about `chunk_chars` code points (tests make
// them small).
inline void TrainTexts(BM25& bm25, const jieba::Jieba& jieba, const std::vector<Text>& texts,
                       const Choices& choices, size_t threads, parallel::WorkerPool& pool,
                       size_t chunk_chars = detail::kChunkChars) {
  if (texts.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  detail::ForEachChunk(
      texts, chunk_chars, threads, pool, set,
      [&](detail::Worker& worker, size_t first, size_t last, size_t /*chunk*/) {
        for (size_t i = first; i < last; ++i) {
          const size_t tokens = worker.Count(jieba, texts[i], choices.cut, filter);
          detail::CountDocument(bm25, worker, tokens);
        }
      },
      [](size_t /*chunk*/) {});
  detail::AddCounts(bm25, set);
}

// Appends one row per text to `rows`: BM25::append_documents (kDocuments) or append_queries
// (kQueries) of the texts' tokens, an empty row for a text without tokens. Throws what those
// throw ("BM25 has not been initialized" once a text has tokens and the encoder no
// statistics); `rows` then keeps only the rows it had.
inline void EncodeTexts(const BM25& bm25, const jieba::Jieba& jieba, const std::vector<Text>& texts,
                        const Choices& choices, Kind kind, size_t threads,
                        parallel::WorkerPool& pool, SparseRows& rows,
                        size_t chunk_chars = detail::kChunkChars) {
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  std::vector<SparseRows> parts(detail::ChunkEnds(texts, chunk_chars).size());
  const size_t before = rows.rows();
  try {
    detail::ForEachChunk(
        texts, chunk_chars, threads, pool, set,
        [&](detail::Worker& worker, size_t first, size_t last, size_t chunk) {
          for (size_t i = first; i < last; ++i) {
            const size_t tokens = worker.Count(jieba, texts[i], choices.cut, filter);
            if (kind == Kind::kDocuments) {
              detail::AppendDocumentRow(bm25, worker, tokens, parts[chunk]);
            } else {
              detail::AppendQueryRow(bm25, worker, tokens, parts[chunk]);
            }
          }
        },
        [&](size_t chunk) {
          rows.Append(parts[chunk]);
          parts[chunk] = SparseRows();
        });
  } catch (...) {
    rows.Truncate(before);
    throw;
  }
}

// Trains as TrainTexts, then appends the rows that EncodeTexts (kDocuments) would append with
// the statistics so updated, cutting each text once: the documents' counts are kept until the
// statistics are final, then weighed. Throws as TrainTexts, leaving `bm25` and `rows`
// unchanged; a failure while weighing (memory) leaves the training done and `rows` as it was.
inline void TrainAndEncodeTexts(BM25& bm25, const jieba::Jieba& jieba,
                                const std::vector<Text>& texts, const Choices& choices,
                                size_t threads, parallel::WorkerPool& pool, SparseRows& rows,
                                size_t chunk_chars = detail::kChunkChars) {
  if (texts.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  std::vector<detail::CountedRows> counted(detail::ChunkEnds(texts, chunk_chars).size());
  detail::ForEachChunk(
      texts, chunk_chars, threads, pool, set,
      [&](detail::Worker& worker, size_t first, size_t last, size_t chunk) {
        for (size_t i = first; i < last; ++i) {
          const size_t tokens = worker.Count(jieba, texts[i], choices.cut, filter);
          detail::CountDocument(bm25, worker, tokens);
          detail::KeepCounts(worker, tokens, counted[chunk]);
        }
      },
      [](size_t /*chunk*/) {});
  detail::AddCounts(bm25, set);

  std::vector<SparseRows> parts(counted.size());
  const size_t before = rows.rows();
  try {
    detail::RunInOrder(
        counted.size(), threads, pool,
        [&](size_t chunk) {
          std::vector<SparseRows::Entry> entries;
          detail::AppendCountedRows(bm25, counted[chunk], entries, parts[chunk]);
          counted[chunk] = detail::CountedRows();
        },
        [&](size_t chunk) {
          rows.Append(parts[chunk]);
          parts[chunk] = SparseRows();
        });
  } catch (...) {
    rows.Truncate(before);
    throw;
  }
}

}  // namespace quarn::typing::text::texts

#endif  // VEVUVUVIRIV_CSRC_TEXTS_TEXTSTOBM25_HPP_
