// One thread's distinct words in the texts pass: an open-addressing table keyed by the words'
// code points, which gives each word an id, its verdict under the token rule, its BM25 column
// and its UTF-8 text, computed once however often the word occurs.
//
//   detail::WordTable table;
//   const detail::WordTable::Key key = detail::WordTable::KeyOf(left, right);
//   table.Prefetch(key.hash);                            // a few words ahead of the Find
//   detail::WordTable::Slot& slot = table.Find(left, key, filter);
//   if (slot.kept()) use(slot.column, table.Text(slot.id - 1));
//
// Thread-safety: not safe for concurrent use; the texts pass gives each thread its own.
// Ownership: the table owns copies of its words (code points and UTF-8); it keeps no pointer
// into the texts. A failed Find (std::bad_alloc, std::length_error past 2^30 words) leaves the
// table as it was.
#ifndef VEVUVUVIRIV_NATIVE_BATCH_WORD_TABLE_H_
#define VEVUVUVIRIV_NATIVE_BATCH_WORD_TABLE_H_

#include <algorithm>    // std::max
#include <cstddef>      // size_t
#include <cstdint>      // uint32_t, uint64_t
#include <limits>       // the table's limit
#include <stdexcept>    // std::length_error
#include <string>       // UTF-8 texts of words
#include <string_view>  // word texts
#include <vector>       // slots, words, keys

#include "native/batch/token_rule.h"  // WordFilter
#include "native/bm25/bm25.h"         // BM25::token_index
#include "native/segment/unicode.h"   // RuneStr
#include "native/util/utf8.h"         // AppendUtf8

namespace vevu::batch::detail {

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

}  // namespace vevu::batch::detail

#endif  // VEVUVUVIRIV_NATIVE_BATCH_WORD_TABLE_H_
