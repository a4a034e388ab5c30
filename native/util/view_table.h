// A hash table from token views to a value, for counting the tokens of a whole batch: open
// addressing over a dense array of entries, so that a million lookups of a few thousand distinct
// tokens cost no allocation each and no node chasing.
//
//   ViewTable<int64_t> counts;
//   for (std::string_view token : tokens) ++counts.FindOrInsert(token, 0);
//   for (const auto& entry : counts.entries()) use(entry.key, entry.value);  // insertion order
//
// The table keeps views, not texts: the texts must outlive it. References returned by
// FindOrInsert stay valid until the next insertion. Not safe for concurrent changes. An insertion
// that runs out of memory throws std::bad_alloc and leaves the table as it was.
#ifndef VEVUVUVIRIV_NATIVE_UTIL_VIEW_TABLE_H_
#define VEVUVUVIRIV_NATIVE_UTIL_VIEW_TABLE_H_

#include <cstddef>      // size_t
#include <cstdint>      // uint64_t
#include <cstring>      // std::memcpy of 8-byte words
#include <string_view>  // keys
#include <vector>       // entries and slots

namespace vevu::util {

// Returns a 64-bit hash of `text` (not a stable format: for in-memory tables only).
inline uint64_t HashView(std::string_view text) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = n * kMultiplier;
  const auto mix = [&h](uint64_t word) {
    h = (h ^ word) * 0xBF58476D1CE4E5B9u;
    h ^= h >> 31;
  };
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, 8);
    mix(word);
  }
  if (n > 0) {
    uint64_t word = 0;
    std::memcpy(&word, p, n);
    mix(word);
  }
  h = (h ^ (h >> 29)) * 0x94D049BB133111EBu;
  return h ^ (h >> 32);
}

template <typename Value>
class ViewTable {
 public:
  struct Entry {
    std::string_view key;
    uint64_t hash;
    Value value;
  };

  // Returns the value of `key`, inserting it with `initial` when it is new.
  Value& FindOrInsert(std::string_view key, const Value& initial) {
    const uint64_t hash = HashView(key);
    size_t slot = hash & mask_;
    for (; slots_[slot] != kEmpty; slot = (slot + 1) & mask_) {
      Entry& entry = entries_[slots_[slot]];
      if (entry.hash == hash && entry.key == key) return entry.value;
    }
    if (2 * (entries_.size() + 1) > slots_.size()) {
      Grow();
      slot = FreeSlot(hash);
    }
    entries_.push_back(Entry{key, hash, initial});
    slots_[slot] = entries_.size() - 1;
    return entries_.back().value;
  }

  // Every key with its value, in the order of their insertion.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  static constexpr size_t kEmpty = ~size_t{0};
  static constexpr size_t kInitialSlots = 1024;

  size_t FreeSlot(uint64_t hash) const {
    size_t slot = hash & mask_;
    while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
    return slot;
  }

  // Doubles the slots; reserves the entries first, so that the push_back after it cannot throw.
  void Grow() {
    entries_.reserve(slots_.size());
    std::vector<size_t> slots(2 * slots_.size(), kEmpty);
    slots_.swap(slots);
    mask_ = slots_.size() - 1;
    for (size_t i = 0; i < entries_.size(); ++i) slots_[FreeSlot(entries_[i].hash)] = i;
  }

  std::vector<Entry> entries_;
  std::vector<size_t> slots_ = std::vector<size_t>(kInitialSlots, kEmpty);
  size_t mask_ = kInitialSlots - 1;
};

}  // namespace vevu::util

#endif  // VEVUVUVIRIV_NATIVE_UTIL_VIEW_TABLE_H_
