// Code-point trie over dictionary entries, with the entry and word-graph records it fills.
//
//   Trie trie(keys, units);               // keys[i] is the word of *units[i]
//   const DictUnit* u = trie.Find(b, e);  // exact word [b, e), or nullptr
//   std::vector<Dag> dags;
//   trie.Find(b, e, dags, 512);           // every dictionary word starting at each position
//
//   Trie::State s = Trie::kRoot;          // walking one code point at a time
//   if (trie.Step(s, trie.CharId(rune)) && trie.EntryAt(s) != 0) use(trie.Unit(s));
//
// The trie is a double array over dense character ids: the characters of the keys are numbered
// from 1 by decreasing frequency, and the child of state s for id c sits in slot base(s) + c
// when that slot's check names s. One step is one table read and one compare, and the frequent
// characters, which most walks start with, share the first cache lines of the array.
#ifndef VEVUVUVIRIV_NATIVE_SEGMENT_TRIE_H_
#define VEVUVUVIRIV_NATIVE_SEGMENT_TRIE_H_

#include <algorithm>      // std::sort, std::stable_sort, std::max, std::min
#include <cstddef>        // size_t
#include <cstdint>        // int32_t, uint32_t, uint64_t
#include <string>         // tags
#include <unordered_map>  // ids of characters outside the Basic Multilingual Plane
#include <utility>        // std::pair
#include <vector>         // keys, values, word graphs, the double array

#include "native/segment/data_image.h"  // ImageReader, ImageWriter: the trie saved and read back
#include "native/segment/unicode.h"     // Rune, RuneStr, RuneArray
#include "native/util/local_vector.h"   // per-position match lists
#include "native/util/logger.h"         // LIMONP_CHECK

namespace vevu::segment {

// One dictionary entry.
struct DictUnit {
  RuneArray word;
  double weight = 0.0;  // raw frequency while loading, then ln(probability)
  std::string tag;      // part of speech, possibly empty
};

// One word candidate at a sentence position: the word ends at position `first` (inclusive) and
// is the entry `second`, or no entry for a single character missing from the dictionary. Laid
// out like std::pair but trivially copyable, as LocalVector requires.
struct DagMatch {
  size_t first;
  const DictUnit* second;
};

// The word graph at one sentence position.
struct Dag {
  RuneStr rune{};                       // the position's code point
  util::LocalVector<DagMatch> matches;  // single character first, then longer words by end
};

// Read-only after construction and then safe for concurrent lookups. The trie owns its arrays;
// the DictUnits it points to are borrowed, must outlive it and must keep the weights they had
// when it was built (it keeps copies of them). Not copyable: one trie per dictionary.
class Trie {
 public:
  // A position in the trie: the root or the end of a key prefix.
  using State = uint32_t;
  static constexpr State kRoot = 0;

  // Inserts each (keys[i], values[i]) in order, skipping empty keys; a later equal key replaces
  // the earlier value. Requires keys.size() == values.size().
  Trie(const std::vector<RuneArray>& keys, const std::vector<const DictUnit*>& values) {
    LIMONP_CHECK(keys.size() == values.size());
    Build(
        keys.size(), [&](size_t i) -> const RuneArray& { return keys[i]; },
        [&](size_t i) { return values[i]; }, nullptr);
  }

  // The same with each entry's word as its key: the trie of `units`, in order.
  explicit Trie(const std::vector<DictUnit>& units) {
    Build(
        units.size(), [&](size_t i) -> const RuneArray& { return units[i].word; },
        [&](size_t i) { return &units[i]; }, units.data());
  }

  // The trie of `units` read back from what Save wrote for the trie of those same units: the
  // same lookups, without building. Throws ImageError for arrays that do not fit `units` or
  // would let a walk leave them.
  Trie(const std::vector<DictUnit>& units, ImageReader& in) : unit_base_(units.data()) {
    in.GetArray(nodes_);
    in.GetArray(bmp_ids_);
    std::vector<Rune> other_runes;
    std::vector<uint32_t> other_ids;
    in.GetArray(other_runes);
    in.GetArray(other_ids);
    max_id_ = in.Get<uint32_t>();
    max_base_ = in.Get<uint64_t>();
    ImageCheck(bmp_ids_.size() == kBmpSize && other_runes.size() == other_ids.size(),
               "character ids");
    for (const uint32_t id : bmp_ids_) ImageCheck(id <= max_id_, "character ids");
    for (size_t i = 0; i < other_runes.size(); ++i) {
      ImageCheck(other_runes[i] >= kBmpSize && other_ids[i] <= max_id_, "character ids");
      other_ids_.emplace(other_runes[i], other_ids[i]);
    }
    CheckNodes(units.size());
    weights_.reserve(units.size() + 1);
    weights_.push_back(0.0);  // entry 0: none
    for (const DictUnit& unit : units) weights_.push_back(unit.weight);
  }

  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // Writes what the reading constructor reads. Requires a trie of contiguous units (the
  // constructor from a unit vector).
  void Save(ImageWriter& out) const {
    LIMONP_CHECK(unit_base_ != nullptr);
    out.PutArray(nodes_);
    out.PutArray(bmp_ids_);
    std::vector<Rune> other_runes;
    std::vector<uint32_t> other_ids;
    for (const auto& [rune, id] : other_ids_) {
      other_runes.push_back(rune);
      other_ids.push_back(id);
    }
    out.PutArray(other_runes);
    out.PutArray(other_ids);
    out.Put<uint32_t>(max_id_);
    out.Put<uint64_t>(max_base_);
  }

  // Returns the id of `rune` among the characters of the keys (1 for the most frequent), or 0
  // when no key holds it; no state has a child for id 0.
  uint32_t CharId(Rune rune) const {
    if (rune < kBmpSize) return bmp_ids_[rune];
    const auto it = other_ids_.find(rune);
    return it == other_ids_.end() ? 0 : it->second;
  }

  // Moves `state` to its child for character id `id` and returns true; returns false, leaving
  // `state` unchanged, when it has no such child.
  bool Step(State& state, uint32_t id) const {
    const State next = static_cast<State>(nodes_[state].base) + id;
    if (nodes_[next].check != state) return false;
    state = next;
    return true;
  }

  // Returns the number (from 1) of the entry whose word ends at `state`, or 0 when none does.
  uint32_t EntryAt(State state) const { return nodes_[state].entry; }

  // Returns the weight of entry number `entry` (from EntryAt, not 0), kept in the trie so that
  // a walk reads nothing else.
  double EntryWeight(uint32_t entry) const { return weights_[entry]; }

  // Returns the entry whose word ends at `state`, or nullptr.
  const DictUnit* Unit(State state) const {
    const uint32_t entry = nodes_[state].entry;
    if (entry == 0) return nullptr;
    return unit_base_ != nullptr ? unit_base_ + (entry - 1) : units_[entry];
  }

  // Returns the entry whose word is exactly the code points of [begin, end), or nullptr.
  const DictUnit* Find(const RuneStr* begin, const RuneStr* end) const {
    if (begin == end) return nullptr;
    State state = kRoot;
    for (const RuneStr* it = begin; it != end; ++it) {
      if (!Step(state, CharId(it->rune))) return nullptr;
    }
    return Unit(state);
  }

  // Replaces `res` with one Dag per position of [begin, end): the position's code point and
  // its matches, first (i, single-character entry or nullptr), then every dictionary word of 2
  // to `max_word_len` code points starting at i, by increasing end.
  void Find(const RuneStr* begin, const RuneStr* end, std::vector<Dag>& res,
            size_t max_word_len) const {
    const size_t n = static_cast<size_t>(end - begin);
    res.clear();
    res.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Dag& dag = res[i];
      dag.rune = begin[i];
      State state = kRoot;
      if (!Step(state, CharId(begin[i].rune))) {
        dag.matches.push_back(DagMatch{i, nullptr});
        continue;
      }
      dag.matches.push_back(DagMatch{i, Unit(state)});
      if (max_word_len < 2) continue;
      for (size_t j = i + 1; j < n && j - i + 1 <= max_word_len; ++j) {
        if (!Step(state, CharId(begin[j].rune))) break;
        if (EntryAt(state) != 0) dag.matches.push_back(DagMatch{j, Unit(state)});
      }
    }
  }

  // Bytes held by the trie's arrays, for footprint reports.
  size_t MemoryBytes() const {
    return nodes_.capacity() * sizeof(Node) + units_.capacity() * sizeof(const DictUnit*) +
           weights_.capacity() * sizeof(double) + bmp_ids_.capacity() * sizeof(uint32_t) +
           other_ids_.size() * (sizeof(Rune) + sizeof(uint32_t) + 2 * sizeof(void*));
  }

 private:
  static constexpr Rune kBmpSize = 0x10000;
  static constexpr State kFree = UINT32_MAX;           // check of a slot that holds no state
  static constexpr State kRootCheck = UINT32_MAX - 1;  // check of the root: no state's number
  static constexpr uint32_t kNoKey = UINT32_MAX;

  struct Node {
    int32_t base = 0;     // children at base + id; 0 for a state without children
    State check = kFree;  // the parent state, or kFree
    uint32_t entry = 0;   // the entry whose word ends here, or 0
  };

  // A state before placement, with its children as a run of edges.
  struct Shape {
    uint32_t key = kNoKey;  // the key (input index) ending here, or kNoKey
    uint32_t first_edge = 0;
    uint32_t edge_count = 0;
    int32_t base = 0;
  };
  struct Edge {
    uint32_t id;     // character id
    uint32_t child;  // shape index
  };

  // Numbers the characters by frequency, shapes the tree from the sorted keys, places the
  // children of every state (states with the most children first, while the array is still
  // empty enough for them), then numbers the states from the root down. `key(i)` and
  // `value(i)` give the i-th of `count` pairs; with `contiguous` set, value(i) is
  // contiguous + i and entry numbers are i + 1, so no pointer per entry is stored.
  template <class KeyAt, class ValueAt>
  void Build(size_t count, KeyAt&& key, ValueAt&& value, const DictUnit* contiguous) {
    LIMONP_CHECK(count < kNoKey);
    AssignCharIds(count, key);
    std::vector<Shape> shapes;
    std::vector<Edge> edges;
    MakeShapes(count, key, shapes, edges);
    Place(shapes, edges);

    unit_base_ = contiguous;
    units_.clear();
    weights_.assign(1, 0.0);  // entry 0: none
    if (contiguous != nullptr) {
      weights_.reserve(count + 1);
      for (size_t i = 0; i < count; ++i) weights_.push_back(value(i)->weight);
    } else {
      units_.assign(1, nullptr);
    }
    // Slots from the root down: a child sits at its parent's base + its id.
    std::vector<std::pair<uint32_t, State>> pending{{0, kRoot}};  // (shape, slot)
    nodes_[kRoot].check = kRootCheck;
    while (!pending.empty()) {
      const auto [s, slot] = pending.back();
      pending.pop_back();
      const Shape& shape = shapes[s];
      nodes_[slot].base = shape.base;
      if (shape.key != kNoKey) {
        if (contiguous != nullptr) {
          nodes_[slot].entry = shape.key + 1;
        } else {
          nodes_[slot].entry = static_cast<uint32_t>(units_.size());
          units_.push_back(value(shape.key));
          weights_.push_back(value(shape.key)->weight);
        }
      }
      for (uint32_t e = shape.first_edge; e < shape.first_edge + shape.edge_count; ++e) {
        const State child = static_cast<State>(shape.base) + edges[e].id;
        nodes_[child].check = slot;
        pending.emplace_back(edges[e].child, child);
      }
    }
    units_.shrink_to_fit();
    weights_.shrink_to_fit();
  }

  // Fills `shapes` (shapes[0] is the root) and `edges` with the tree of the non-empty keys.
  template <class KeyAt>
  void MakeShapes(size_t count, KeyAt& key, std::vector<Shape>& shapes, std::vector<Edge>& edges) {
    // Keys as id sequences, ordered so that every state's keys form one block and, within it,
    // the keys ending at the state come first; equal keys keep their input order.
    std::vector<uint32_t> ids;
    std::vector<std::pair<size_t, size_t>> spans;  // [offset, length) in ids, per key
    spans.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      spans.emplace_back(ids.size(), key(i).size());
      for (const Rune r : key(i)) ids.push_back(CharId(r));
    }
    std::vector<uint32_t> order;
    order.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (spans[i].second > 0) order.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const uint32_t* pa = ids.data() + spans[a].first;
      const uint32_t* pb = ids.data() + spans[b].first;
      return std::lexicographical_compare(pa, pa + spans[a].second, pb, pb + spans[b].second);
    });

    struct Block {
      size_t shape, lo, hi, depth;  // the keys [lo, hi) of `order` pass through `shape`
    };
    shapes.assign(1, Shape{});
    edges.clear();
    std::vector<Block> stack{{0, 0, order.size(), 0}};
    std::vector<size_t> starts;  // the first key of each child of the current block
    while (!stack.empty()) {
      const Block block = stack.back();
      stack.pop_back();
      size_t i = block.lo;
      for (; i < block.hi && spans[order[i]].second == block.depth; ++i) {
        shapes[block.shape].key = order[i];  // the last of equal keys wins
      }
      const auto first_edge = static_cast<uint32_t>(edges.size());
      const size_t first_child = shapes.size();
      starts.clear();
      for (; i < block.hi; ++i) {
        const uint32_t id = ids[spans[order[i]].first + block.depth];
        if (edges.size() == first_edge || edges.back().id != id) {
          edges.push_back(Edge{id, static_cast<uint32_t>(shapes.size())});
          shapes.emplace_back();
          starts.push_back(i);
        }
      }
      shapes[block.shape].first_edge = first_edge;
      shapes[block.shape].edge_count = static_cast<uint32_t>(edges.size()) - first_edge;
      for (size_t c = 0; c < starts.size(); ++c) {
        const size_t hi = c + 1 < starts.size() ? starts[c + 1] : block.hi;
        stack.push_back(Block{first_child + c, starts[c], hi, block.depth + 1});
      }
    }
  }

  // Sets each shape's base, largest families first, and sizes nodes_ to the slots in use.
  void Place(std::vector<Shape>& shapes, const std::vector<Edge>& edges) {
    nodes_.assign(1 + max_id_ + 1, Node{});
    free_bits_.clear();
    first_free_ = 0;
    Reserve(nodes_.size());
    Occupy(kRoot);
    std::vector<uint32_t> by_fanout;
    for (size_t s = 0; s < shapes.size(); ++s) {
      if (shapes[s].edge_count > 0) by_fanout.push_back(static_cast<uint32_t>(s));
    }
    std::stable_sort(by_fanout.begin(), by_fanout.end(), [&](uint32_t a, uint32_t b) {
      return shapes[a].edge_count > shapes[b].edge_count;
    });
    // Where the last family of each size went: the next one of that size starts looking there,
    // since what came before was already too full for the last one.
    std::vector<size_t> resume(kFanoutClasses, 0);
    for (const uint32_t s : by_fanout) {
      const Edge* first = edges.data() + shapes[s].first_edge;
      const Edge* last = first + shapes[s].edge_count;
      size_t& from = resume[FanoutClass(shapes[s].edge_count)];
      const size_t base = PlaceChildren(first, last, shapes[s].edge_count > 1 ? from : 0);
      from = base;
      shapes[s].base = static_cast<int32_t>(base);
      for (const Edge* e = first; e != last; ++e) Occupy(base + e->id);
    }
    // Every state's base + any id stays inside the array, so Step needs no bounds check.
    size_t used = 0;
    for (size_t slot = nodes_.size(); slot-- > 0;) {
      if (!IsFree(slot)) {
        used = slot + 1;
        break;
      }
    }
    nodes_.resize(std::max(used, max_base_ + max_id_ + 1));
    nodes_.shrink_to_fit();
    free_bits_.clear();
    free_bits_.shrink_to_fit();
  }

  // Gives ids 1, 2, ... to the characters of the keys, most frequent first (ties by code point).
  template <class KeyAt>
  void AssignCharIds(size_t count, KeyAt& key) {
    std::vector<uint32_t> bmp_counts(kBmpSize, 0);
    std::unordered_map<Rune, size_t> other_counts;
    for (size_t i = 0; i < count; ++i) {
      for (const Rune r : key(i)) {
        if (r < kBmpSize) {
          ++bmp_counts[r];
        } else {
          ++other_counts[r];
        }
      }
    }
    std::vector<std::pair<size_t, Rune>> ranked;
    for (Rune r = 0; r < kBmpSize; ++r) {
      if (bmp_counts[r] > 0) ranked.emplace_back(bmp_counts[r], r);
    }
    for (const auto& [rune, n] : other_counts) ranked.emplace_back(n, rune);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    bmp_ids_.assign(kBmpSize, 0);
    other_ids_.clear();
    uint32_t id = 0;
    for (const auto& entry : ranked) {
      ++id;
      if (entry.second < kBmpSize) {
        bmp_ids_[entry.second] = id;
      } else {
        other_ids_.emplace(entry.second, id);
      }
    }
    max_id_ = id;
  }

  // Throws ImageError unless the read nodes keep what Step, EntryAt and Unit rely on: every
  // base + id inside the array, parents inside it, entries naming one of `entries` units.
  void CheckNodes(size_t entries) const {
    ImageCheck(!nodes_.empty() && nodes_[kRoot].check == kRootCheck, "trie root");
    ImageCheck(max_base_ < nodes_.size() && nodes_.size() - max_base_ > max_id_, "trie size");
    for (size_t slot = 0; slot < nodes_.size(); ++slot) {
      const Node& node = nodes_[slot];
      ImageCheck(node.base >= 0 && static_cast<size_t>(node.base) <= max_base_, "trie base");
      ImageCheck(node.entry <= entries, "trie entry");
      ImageCheck(node.check == kFree ||
                     (slot == kRoot ? node.check == kRootCheck : node.check < nodes_.size()),
                 "trie parent");
    }
  }

  // Returns the smallest base at or above `from` (and past the first free slot) at which every
  // child slot base + id of the edges [first, last) is free, growing the array as needed. The
  // edges are sorted by id and not empty. Tests 64 bases at a time: a set bit of the AND of the
  // free-slot bitmap shifted by each child's id is a base where all children fit.
  size_t PlaceChildren(const Edge* first, const Edge* last, size_t from) {
    const size_t low = first->id;
    const size_t high = (last - 1)->id;
    for (size_t base = std::max(from, first_free_ > low ? first_free_ - low : 0);; base += 64) {
      Reserve(base + high + 64);
      uint64_t fits = ~uint64_t{0};
      for (const Edge* e = first; e != last && fits != 0; ++e) fits &= FreeBits(base + e->id);
      if (fits != 0) {
        const size_t found = base + static_cast<size_t>(__builtin_ctzll(fits));
        max_base_ = std::max(max_base_, found);
        return found;
      }
    }
  }

  // Returns the free-slot bits of slots slot .. slot + 63, the first in the lowest bit.
  // Requires Reserve(slot + 64).
  uint64_t FreeBits(size_t slot) const {
    const size_t word = slot >> 6;
    const unsigned shift = slot & 63;
    if (shift == 0) return free_bits_[word];
    return (free_bits_[word] >> shift) | (free_bits_[word + 1] << (64 - shift));
  }

  bool IsFree(size_t slot) const { return (free_bits_[slot >> 6] >> (slot & 63)) & 1; }

  // Marks `slot` as taken by a state.
  void Occupy(size_t slot) {
    Reserve(slot + 1);
    free_bits_[slot >> 6] &= ~(uint64_t{1} << (slot & 63));
    while (first_free_ < nodes_.size() && !IsFree(first_free_)) ++first_free_;
  }

  // Grows the array (doubling) to hold at least `size` slots, and the bitmap to cover them.
  void Reserve(size_t size) {
    if (size > nodes_.size()) nodes_.resize(std::max(size, nodes_.size() * 2));
    const size_t words = nodes_.size() / 64 + 2;
    if (free_bits_.size() < words) free_bits_.resize(words, ~uint64_t{0});
  }

  // Families share a resume point by their size: one class per size below 64, then one per
  // power of two, since few families are that large and their sizes rarely repeat.
  static constexpr size_t kFanoutClasses = 64 + 64;
  static size_t FanoutClass(size_t children) {
    if (children < 64) return children;
    size_t log2 = 0;
    while ((children >> log2) > 1) ++log2;
    return 64 + log2;  // 70 and up
  }

  std::vector<Node> nodes_;
  const DictUnit* unit_base_ = nullptr;           // entry e is unit_base_[e - 1], when set
  std::vector<const DictUnit*> units_;            // otherwise entry e is units_[e]
  std::vector<double> weights_;                   // per entry number: the unit's weight
  std::vector<uint32_t> bmp_ids_;                 // id per code point below 0x10000
  std::unordered_map<Rune, uint32_t> other_ids_;  // ids of the code points above
  uint32_t max_id_ = 0;
  size_t max_base_ = 0;

  // Construction only: free slots as set bits, and the first free slot.
  std::vector<uint64_t> free_bits_;
  size_t first_free_ = 0;
};

}  // namespace vevu::segment

#endif  // VEVUVUVIRIV_NATIVE_SEGMENT_TRIE_H_
