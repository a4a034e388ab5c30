// Texts to BM25 statistics and sparse rows in one native pass: cut each text, keep the words that
// are tokens, count them per document, and train on the counts or encode them, without making a
// token list per text.
//
//   const std::u32string text = U"北京大学的学生";
//   const std::vector<batch::Text> input = {batch::Text{text.data(), text.size(), 4}};
//   batch::Choices choices;                 // search cut; fillers and stop words dropped
//   batch::TrainTexts(bm25, jieba, input, choices, /*threads=*/2, WorkerPool::Shared());
//   SparseRows rows;
//   batch::EncodeTexts(bm25, jieba, input, choices, batch::Kind::kDocuments, 2,
//                      WorkerPool::Shared(), rows);
//
// The result is exactly that of the token lists path: the words of the cut, less the dropped
// ones, and their bigrams when chosen (bigrams.h), given to BM25::train (TokenBatch) or
// to append_documents / append_queries, bit for bit, whatever the number of threads. How: worker
// threads cut chunks of consecutive texts; each thread keeps its own word table (a word's code
// points, UTF-8 text, column and verdict stored once, however often it occurs) and, when
// training, its own counts, which are added up in a fixed order at the end (integers: the sum
// does not depend on who counted what); rows are made per chunk and joined in text order.
//
// Thread-safety: the encoder must not change during a call (the caller holds its lock: shared
// for encoding, exclusive for training); the segmenter is read-only. The texts' characters must
// stay unchanged and alive for the call. Failures: TrainTexts changes the encoder only in its
// last step, all or nothing; EncodeTexts leaves `rows` as it was when it throws.
#ifndef VEVUVUVIRIV_NATIVE_BATCH_TEXTS_TO_BM25_H_
#define VEVUVUVIRIV_NATIVE_BATCH_TEXTS_TO_BM25_H_

#include <algorithm>      // std::sort, std::min, std::max
#include <cstddef>        // size_t
#include <cstdint>        // uint8_t, uint32_t, uint64_t, int64_t
#include <functional>     // std::function of the parallel loop
#include <limits>         // the word table's limit
#include <memory>         // std::unique_ptr
#include <mutex>          // the idle workers' list
#include <stdexcept>      // std::overflow_error
#include <string>         // UTF-8 texts of words
#include <string_view>    // word texts
#include <unordered_set>  // the stop words
#include <utility>        // std::pair
#include <vector>         // everything else

#include "native/batch/bigrams.h"
#include "native/batch/filler_table.h"
#include "native/bm25/bm25.h"
#include "native/bm25/limits.h"
#include "native/bm25/sparse_rows.h"
#include "native/parallel/chunks.h"
#include "native/parallel/ordered_parallel_for.h"
#include "native/parallel/worker_pool.h"
#include "native/segment/code_point_cut.h"  // CharsView, VisitChars
#include "native/segment/jieba.h"
#include "native/util/utf8.h"  // AppendUtf8

namespace vevu::batch {

// A text as its code points in their storage width (a Python str's storage, or UTF-32).
using Text = segment::CharsView;

enum class Cut {
  kDefault,  // Jieba::CutDecoded: the mixed cut, HMM on
  kSearch,   // Jieba::CutForSearchDecoded: sub-words before each long word
};

// Which words of a cut are tokens. A word is dropped when every one of its characters is in a
// dropped class (whitespace: str.isspace; punctuation: general category P*), or when it is one
// of the segmenter's stop words (the lines of its stop-word file, as the engine holds them).
// With `bigrams`, the character bigrams of the kept words (bigrams.h) are tokens too.
struct Choices {
  Cut cut = Cut::kSearch;
  bool drop_whitespace = true;
  bool drop_punctuation = true;
  bool drop_stop_words = true;
  bool bigrams = false;
};

enum class Kind { kDocuments, kQueries };

// Code points of the texts of one chunk of work, unless a call asks for other chunks.
inline constexpr size_t kChunkChars = size_t{1} << 14;

// What the caller runs on the calling thread during a call. `between_chunks` runs after each
// chunk of texts is cut (some milliseconds apart), before anything is changed: whatever it
// throws ends the call as any other failure does (a Python binding checks for Ctrl-C there).
// `before_change` runs once, just before a training call changes the encoder (after the last
// between_chunks): from then on the encoder is being changed. Either may be empty.
struct Hooks {
  std::function<void()> between_chunks;
  std::function<void()> before_change;
};

namespace detail {

// Decides once per distinct word whether it is a token.
class WordFilter {
 public:
  WordFilter(const segment::Jieba& jieba, const Choices& choices)
      : stop_words_(choices.drop_stop_words ? &jieba.GetKeywordExtractor().StopWords() : nullptr),
        dropped_classes_(
            static_cast<uint8_t>((choices.drop_whitespace ? kFillerSpace : 0) |
                                 (choices.drop_punctuation ? kFillerPunctuation : 0))) {}

  // True when the word of the code points [left, right] and UTF-8 text `text` is a token.
  bool Keeps(const segment::RuneStr* left, const segment::RuneStr* right,
             const std::string& text) const {
    return !IsFiller(left, right) && (stop_words_ == nullptr || stop_words_->count(text) == 0);
  }

 private:
  bool IsFiller(const segment::RuneStr* left, const segment::RuneStr* right) const {
    if (dropped_classes_ == 0) return false;
    for (const segment::RuneStr* r = left; r <= right; ++r) {
      // Letters, digits and ideographs (most words' first character) settle it at once.
      if ((FillerClasses(r->rune) & dropped_classes_) == 0) return false;
    }
    return true;
  }

  const std::unordered_set<std::string>* stop_words_;
  uint8_t dropped_classes_;
};

// One thread's distinct words: an open-addressing table keyed by the words' code points. What
// every occurrence needs (the word's first code points, its verdict and column, where it is in
// the current document's list) sits in the table's 32-byte slots themselves, so that a lookup
// touches one cache line; the rest (all code points, UTF-8 text) is stored once per word beside
// it. The table is far larger than the caches for a real vocabulary: callers hash a text's words
// first and Prefetch each slot a few words ahead of its Find. Not safe for concurrent use.
class WordTable {
 public:
  struct alignas(32) Slot {
    uint32_t tag_kept = 0;  // the hash's high 31 bits, then 1 for a token (a kept word)
    uint32_t id = 0;        // the word's id + 1; 0 for a free slot
    uint64_t head = 0;      // its first three code points (see Key)
    uint32_t length = 0;    // its code points
    uint32_t column = 0;    // BM25::token_index of its text
    uint32_t stamp = 0;     // the last document that held it
    uint32_t position = 0;  // where it is in that document's list of distinct tokens

    bool kept() const { return (tag_kept & 1) != 0; }
  };
  struct Word {
    size_t key;            // offset of its code points in keys_
    size_t text;           // offset of its UTF-8 text in texts_
    uint32_t text_length;  // bytes
    bool has_idf = false;  // idf below is set
    double idf = 0.0;
  };

  WordTable() : slots_(kInitialSlots) {}

  // A word as Prefetch and Find take it: its length, its first three code points packed 21 bits
  // each (0 past its end), which with the length are the whole of most words, and its hash.
  struct Key {
    uint32_t length;
    uint64_t head;
    uint64_t hash;
  };

  // Returns the key of the word of the code points [left, right]. Reads the two RuneStr after
  // `right`, which must be readable (their code points do not matter): no branch on the length.
  static Key KeyOf(const segment::RuneStr* left, const segment::RuneStr* right) {
    const auto length = static_cast<uint32_t>(right - left + 1);
    const uint64_t second = left[1].rune & -uint64_t{length > 1};
    const uint64_t third = left[2].rune & -uint64_t{length > 2};
    const uint64_t head = left[0].rune | second << 21 | third << 42;
    return Key{length, head, Hash(head, length, [left](uint32_t i) { return left[i].rune; })};
  }

  // Starts loading the slot where the search for a word of hash `hash` begins.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  // Returns the slot of the word of the code points [left, right], of hash `hash` (HashOf),
  // added (its verdict from `filter`) when it is new. Adding may move the slots: use the slot
  // before the next Find, and hold a word by its id.
  Slot& Find(const segment::RuneStr* left, const Key& key, const WordFilter& filter) {
    const uint32_t tag = TagOf(key.hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == 0) return Add(left, key, i, filter);
      if ((slot.tag_kept | 1) == tag && slot.head == key.head && slot.length == key.length &&
          (key.length <= 3 || SameTail(words_[slot.id - 1], left, key.length))) {
        return slot;
      }
    }
  }

  std::string_view Text(uint32_t id) const {
    return std::string_view(texts_.data() + words_[id].text, words_[id].text_length);
  }
  std::vector<Word>& words() { return words_; }
  const std::vector<Word>& words() const { return words_; }

 private:
  static constexpr size_t kInitialSlots = 1024;

  // The hash's high 31 bits with the kept bit set, as Find compares them.
  static uint32_t TagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32) | 1; }

  // Returns the hash of the word of `length` code points code_point(0), code_point(1), ... whose
  // first three are packed in `head`: one mixing step for those (most words have no more), one
  // more for each further code point.
  template <class CodePoint>
  static uint64_t Hash(uint64_t head, uint32_t length, CodePoint&& code_point) {
    uint64_t h = Mix(head ^ (length * 0x9E3779B97F4A7C15ull));
    for (uint32_t i = 3; i < length; ++i) h = Mix(h ^ code_point(i));
    return h;
  }

  static uint64_t Mix(uint64_t h) {
    h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
  }

  // True when the code points after the first three are the word's (read only for longer words:
  // the word lies outside the slot).
  bool SameTail(const Word& word, const segment::RuneStr* left, uint32_t length) const {
    const uint32_t* key = keys_.data() + word.key;
    for (uint32_t i = 3; i < length; ++i) {
      if (key[i] != left[i].rune) return false;
    }
    return true;
  }

  Slot& Add(const segment::RuneStr* left, const Key& key, size_t at, const WordFilter& filter) {
    const uint32_t length = key.length;
    scratch_.clear();
    for (uint32_t i = 0; i < length; ++i) util::AppendUtf8(left[i].rune, scratch_);
    Slot slot;
    const bool kept = filter.Keeps(left, left + length - 1, scratch_);
    slot.tag_kept = TagOf(key.hash) ^ (kept ? 0 : 1);
    slot.head = key.head;
    slot.length = length;
    slot.column = bm25::BM25::token_index(scratch_);
    Word word;
    word.key = keys_.size();
    word.text = texts_.size();
    word.text_length = static_cast<uint32_t>(scratch_.size());
    MakeRoom(words_, 1);  // nothing below throws once these have room
    MakeRoom(keys_, length);
    MakeRoom(texts_, scratch_.size());
    if (2 * (words_.size() + 1) > slots_.size()) {
      Grow();
      at = FreeSlot(key.hash);
    }
    for (uint32_t i = 0; i < length; ++i) keys_.push_back(left[i].rune);
    texts_ += scratch_;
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
      const uint32_t* key = keys_.data() + words_[slot.id - 1].key;
      const size_t at =
          FreeSlot(Hash(slot.head, slot.length, [key](uint32_t i) { return key[i]; }));
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<Word> words_;
  std::vector<uint32_t> keys_;  // code points of every word, back to back
  std::string texts_;           // UTF-8 of every word, back to back
  std::string scratch_;         // the UTF-8 of the word being added
};

// A distinct token of the document being counted: its column and id as one sort key (the order
// of a document row, see SortForRow), and its occurrences.
struct DocumentToken {
  uint64_t key;  // column << 32 | id
  uint32_t tf;   // occurrences (texts are below 2^32 characters)

  uint32_t column() const { return static_cast<uint32_t>(key >> 32); }
  uint32_t id() const { return static_cast<uint32_t>(key); }
};

// One thread's storage for a call: the cut's buffers, the word table and the counts of the
// documents it trained.
struct Worker {
  // How many words ahead of its lookup a word's slot is prefetched: enough to cover a memory
  // load with the lookups in between.
  static constexpr size_t kPrefetchAhead = 8;

  std::unique_ptr<segment::RuneStr[]> runes;
  size_t rune_capacity = 0;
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
    Decode(text);
    words.clear();
    const segment::RuneStr* const begin = runes.get();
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

  // Puts the text's code points into `runes`, followed by the two RuneStr that WordTable::KeyOf
  // reads past a word. The other fields of a RuneStr do not depend on the text (the cut reads
  // only the code points; the positions are the indices), so they are written once, when the
  // buffer is made.
  void Decode(const Text& text) {
    if (text.length > rune_capacity) {
      runes.reset();
      runes.reset(new segment::RuneStr[text.length + kRunePadding]);
      rune_capacity = text.length;
      for (size_t i = 0; i < text.length + kRunePadding; ++i) {
        runes[i] = segment::RuneStr{0, 0, 0, static_cast<uint32_t>(i), 1};
      }
    }
    segment::RuneStr* const out = runes.get();
    segment::VisitChars(text, [&](const auto* chars, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i].rune = chars[i];
    });
  }

  static constexpr size_t kRunePadding = 2;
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
  return parallel::ChunkEnds(texts.size(), chunk_chars,
                             [&texts](size_t i) { return texts[i].length + 1; });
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

// Runs `hook` unless it is empty.
inline void Run(const std::function<void()>& hook) {
  if (hook) hook();
}

// Adds the document the worker just counted (`tokens` tokens) to its counts.
inline void CountDocument(const bm25::BM25& bm25, Worker& worker, size_t tokens) {
  if (tokens == 0) return;  // skipped, as an empty token list is
  bm25::CheckDocumentSize(tokens);
  ++worker.documents;
  worker.length += static_cast<int64_t>(tokens);
  if (worker.counts.size() < worker.table.words().size()) {
    worker.counts.resize(worker.table.words().size());
  }
  for (const DocumentToken& token : worker.document) {
    worker.counts[token.id()] += bm25._count_added(static_cast<int32_t>(token.tf));
  }
}

// Sorts `tokens` by key with few comparisons that a processor cannot predict: the keys' columns
// are hashes, spread evenly, so a counting pass over their top bits into two to four times as
// many buckets as tokens leaves an insertion sort little to move. A document's few dozen tokens
// sort several times faster this way than with std::sort. Long documents, where the sort is a
// small part of the work, and where keys crafted to share their top bits would make the
// insertion sort quadratic, go to std::sort. `sorted` and `buckets` are working storage.
inline void SortByKey(std::vector<DocumentToken>& tokens, std::vector<DocumentToken>& sorted,
                      std::vector<uint32_t>& buckets) {
  constexpr size_t kMostForInsertion = 256;
  const size_t n = tokens.size();
  if (n > kMostForInsertion) {
    std::sort(tokens.begin(), tokens.end(),
              [](const DocumentToken& a, const DocumentToken& b) { return a.key < b.key; });
    return;
  }
  if (n > 16) {
    int bits = 1;
    while ((size_t{1} << bits) <= 2 * n) ++bits;
    const int shift = 64 - bits;
    buckets.assign((size_t{1} << bits) + 1, 0);
    for (const DocumentToken& token : tokens) ++buckets[(token.key >> shift) + 1];
    for (size_t b = 1; b < buckets.size(); ++b) buckets[b] += buckets[b - 1];
    sorted.resize(n);
    for (const DocumentToken& token : tokens) sorted[buckets[token.key >> shift]++] = token;
    tokens.swap(sorted);
  }
  for (size_t i = 1; i < n; ++i) {
    const DocumentToken token = tokens[i];
    size_t j = i;
    for (; j > 0 && tokens[j - 1].key > token.key; --j) tokens[j] = tokens[j - 1];
    tokens[j] = token;
  }
}

// Sorts the worker's distinct tokens into the order of a document row: ascending columns, the
// words of one column in ascending byte order, which is the order in which the token-list
// encoders add the weights of words that share a column.
inline void SortForRow(Worker& worker) {
  SortByKey(worker.document, worker.sorted, worker.buckets);
  std::vector<DocumentToken>& document = worker.document;
  // Words that share a column (rare: a hash collision) go in byte order.
  const WordTable& table = worker.table;
  const auto by_text = [&](const DocumentToken& a, const DocumentToken& b) {
    return table.Text(a.id()) < table.Text(b.id());
  };
  for (size_t i = 0; i + 1 < document.size();) {
    size_t j = i + 1;
    while (j < document.size() && document[j].column() == document[i].column()) ++j;
    if (j - i > 1) std::sort(document.begin() + i, document.begin() + j, by_text);
    i = j;
  }
}

// Appends the document row of `count` distinct tokens in row order (see SortForRow), token k at
// column and count at(k), of a document of `tokens` tokens: BM25::append_document's row.
template <class ColumnAndCount>
void AppendDocumentRow(const bm25::BM25& bm25, size_t tokens, size_t count, ColumnAndCount&& at,
                       bm25::SparseRows& rows) {
  double length_factor = 0.0;
  if (count > 0) {
    bm25._require_statistics();
    bm25::CheckDocumentSize(tokens);
    length_factor = bm25._length_factor(tokens);
  }
  rows.AppendSortedRow(count, [&](size_t k) {
    const auto [column, tf] = at(k);
    return bm25::SparseRows::Entry{
        column, bm25::BM25::_document_weight(length_factor, static_cast<int32_t>(tf))};
  });
}

// Appends the row of the document the worker just counted (`tokens` tokens).
inline void AppendDocumentRow(const bm25::BM25& bm25, Worker& worker, size_t tokens,
                              bm25::SparseRows& rows) {
  SortForRow(worker);
  AppendDocumentRow(
      bm25, tokens, worker.document.size(),
      [&](size_t k) {
        const DocumentToken& token = worker.document[k];
        return std::pair<uint32_t, uint32_t>(token.column(), token.tf);
      },
      rows);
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
  bm25::CheckDocumentSize(tokens);
  SortForRow(worker);
  for (const DocumentToken& token : worker.document) {
    counted.entries.emplace_back(token.column(), token.tf);
  }
  counted.lengths.push_back(static_cast<uint32_t>(tokens));
  counted.ends.push_back(counted.entries.size());
}

// Appends the row of each document of `counted`, weighed with the statistics of `bm25`.
inline void AppendCountedRows(const bm25::BM25& bm25, const CountedRows& counted,
                              bm25::SparseRows& rows) {
  size_t begin = 0;
  for (size_t d = 0; d < counted.lengths.size(); ++d) {
    const size_t end = counted.ends[d];
    AppendDocumentRow(
        bm25, counted.lengths[d], end - begin, [&](size_t k) { return counted.entries[begin + k]; },
        rows);
    begin = end;
  }
}

// Appends the row of the query the worker just counted: BM25::append_query's row.
inline void AppendQueryRow(const bm25::BM25& bm25, Worker& worker, size_t tokens,
                           bm25::SparseRows& rows) {
  worker.entries.clear();
  if (tokens > 0) {
    bm25._require_statistics();
    const WordTable& table = worker.table;
    std::vector<WordTable::Word>& words = worker.table.words();
    // The weights are normalised by their sum in ascending byte order of the words.
    std::vector<DocumentToken>& document = worker.document;
    std::sort(document.begin(), document.end(),
              [&](const DocumentToken& a, const DocumentToken& b) {
                return table.Text(a.id()) < table.Text(b.id());
              });
    worker.weights.clear();
    for (size_t i = 0; i < document.size(); ++i) {
      const uint32_t id = document[i].id();
      WordTable::Word& word = words[id];
      if (!word.has_idf) {
        word.idf = bm25.idf(std::string(table.Text(id)));
        word.has_idf = true;
      }
      worker.weights.emplace_back(i, word.idf);
    }
    bm25::BM25::_normalise(worker.weights);
    for (const auto& [i, weight] : worker.weights) {
      worker.entries.push_back(bm25::SparseRows::Entry{document[i].column(), weight});
    }
  }
  rows.AppendRow(worker.entries);
}

// Adds the counts of every worker, in the order they were made, to `bm25` in one step. A word
// that several workers counted gives the encoder one entry each, which it adds up in turn; the
// counts are positive, so checking each partial sum refuses exactly the totals that would pass
// the limit. (Adding them up here first took a second hash table of every word, a serial step
// longer than the encoder's own.)
inline void AddCounts(bm25::BM25& bm25, const WorkerSet& set) {
  int64_t documents = 0;
  int64_t length = 0;
  size_t entries = 0;
  for (const auto& worker : set.all()) {
    documents += worker->documents;
    length += worker->length;
    entries += worker->counts.size();
  }
  bm25::CheckDocumentCount(documents);
  std::vector<bm25::BM25::KeyCount> counts;
  counts.reserve(entries);
  for (const auto& worker : set.all()) {
    const std::vector<int64_t>& by_id = worker->counts;
    for (uint32_t id = 0; id < by_id.size(); ++id) {
      const int64_t count = by_id[id];
      if (count == 0) continue;  // dropped, or never in a trained document
      bm25::CheckTokenCount(count);
      counts.push_back(bm25::BM25::KeyCount{worker->table.Text(id), static_cast<int32_t>(count)});
    }
  }
  bm25._add_counts(counts, static_cast<int32_t>(documents), length);
}

}  // namespace detail

// Adds each text's tokens as one document, as BM25::train of the token lists would (texts
// without tokens are skipped): all or nothing. Throws std::runtime_error "trainning tokens_vec
// should not be empty" for no texts, std::overflow_error when a count would pass its limit;
// `bm25` is unchanged on any failure. `threads` counts the calling thread; at most
// pool.Size() others help. Chunks of work hold about `chunk_chars` code points (tests make
// them small). `hooks` run as Hooks says.
inline void TrainTexts(bm25::BM25& bm25, const segment::Jieba& jieba,
                       const std::vector<Text>& texts, const Choices& choices, size_t threads,
                       parallel::WorkerPool& pool, size_t chunk_chars = kChunkChars,
                       const Hooks& hooks = {}) {
  if (texts.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  detail::ForEachChunk(
      texts, chunk_chars, threads, pool, set,
      [&](detail::Worker& worker, size_t first, size_t last, size_t /*chunk*/) {
        for (size_t i = first; i < last; ++i) {
          const size_t tokens = worker.Count(jieba, texts[i], choices, filter);
          detail::CountDocument(bm25, worker, tokens);
        }
      },
      [&](size_t /*chunk*/) { detail::Run(hooks.between_chunks); });
  detail::Run(hooks.before_change);
  detail::AddCounts(bm25, set);
}

// Appends one row per text to `rows`: BM25::append_documents (kDocuments) or append_queries
// (kQueries) of the texts' tokens, an empty row for a text without tokens. Throws what those
// throw ("BM25 has not been initialized" once a text has tokens and the encoder no
// statistics); `rows` then keeps only the rows it had. Runs hooks.between_chunks as Hooks
// says.
inline void EncodeTexts(const bm25::BM25& bm25, const segment::Jieba& jieba,
                        const std::vector<Text>& texts, const Choices& choices, Kind kind,
                        size_t threads, parallel::WorkerPool& pool, bm25::SparseRows& rows,
                        size_t chunk_chars = kChunkChars, const Hooks& hooks = {}) {
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  std::vector<bm25::SparseRows> parts(detail::ChunkEnds(texts, chunk_chars).size());
  const size_t before = rows.rows();
  try {
    detail::ForEachChunk(
        texts, chunk_chars, threads, pool, set,
        [&](detail::Worker& worker, size_t first, size_t last, size_t chunk) {
          for (size_t i = first; i < last; ++i) {
            const size_t tokens = worker.Count(jieba, texts[i], choices, filter);
            if (kind == Kind::kDocuments) {
              detail::AppendDocumentRow(bm25, worker, tokens, parts[chunk]);
            } else {
              detail::AppendQueryRow(bm25, worker, tokens, parts[chunk]);
            }
          }
        },
        [&](size_t chunk) {
          detail::Run(hooks.between_chunks);
          rows.Append(parts[chunk]);
          parts[chunk] = bm25::SparseRows();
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
// hooks.between_chunks runs between the chunks of the cut only: once trained, the weighing
// (a small part of the work) runs to its end.
inline void TrainAndEncodeTexts(bm25::BM25& bm25, const segment::Jieba& jieba,
                                const std::vector<Text>& texts, const Choices& choices,
                                size_t threads, parallel::WorkerPool& pool, bm25::SparseRows& rows,
                                size_t chunk_chars = kChunkChars, const Hooks& hooks = {}) {
  if (texts.empty()) throw std::runtime_error("trainning tokens_vec should not be empty");
  const detail::WordFilter filter(jieba, choices);
  detail::WorkerSet set;
  std::vector<detail::CountedRows> counted(detail::ChunkEnds(texts, chunk_chars).size());
  detail::ForEachChunk(
      texts, chunk_chars, threads, pool, set,
      [&](detail::Worker& worker, size_t first, size_t last, size_t chunk) {
        for (size_t i = first; i < last; ++i) {
          const size_t tokens = worker.Count(jieba, texts[i], choices, filter);
          detail::CountDocument(bm25, worker, tokens);
          detail::KeepCounts(worker, tokens, counted[chunk]);
        }
      },
      [&](size_t /*chunk*/) { detail::Run(hooks.between_chunks); });
  detail::Run(hooks.before_change);
  detail::AddCounts(bm25, set);

  std::vector<bm25::SparseRows> parts(counted.size());
  const size_t before = rows.rows();
  try {
    size_t entries = 0;  // at most: the tokens of one column add up to one entry
    for (const detail::CountedRows& chunk : counted) entries += chunk.entries.size();
    rows.Reserve(entries, texts.size());
    detail::RunInOrder(
        counted.size(), threads, pool,
        [&](size_t chunk) {
          detail::AppendCountedRows(bm25, counted[chunk], parts[chunk]);
          counted[chunk] = detail::CountedRows();
        },
        [&](size_t chunk) {
          rows.Append(parts[chunk]);
          parts[chunk] = bm25::SparseRows();
        });
  } catch (...) {
    rows.Truncate(before);
    throw;
  }
}

}  // namespace vevu::batch

#endif  // VEVUVUVIRIV_NATIVE_BATCH_TEXTS_TO_BM25_H_
