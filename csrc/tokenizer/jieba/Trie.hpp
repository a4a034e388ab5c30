// Code-point trie over dictionary entries, with the entry and word-graph records it fills.
//
//   Trie trie(keys, units);               // keys[i] is the word of *units[i]
//   const DictUnit* u = trie.Find(b, e);  // exact word [b, e), or nullptr
//   std::vector<Dag> dags;
//   trie.Find(b, e, dags, 512);           // every dictionary word starting at each position
#ifndef VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_TRIE_HPP_
#define VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_TRIE_HPP_

#include <cstddef>        // size_t
#include <string>         // tags
#include <unordered_map>  // children of a node
#include <vector>         // keys, values, word graphs

#include "csrc/tokenizer/jieba/Unicode.hpp"             // Rune, RuneStr, RuneArray
#include "csrc/tokenizer/jieba/limonp/LocalVector.hpp"  // per-position match lists
#include "csrc/tokenizer/jieba/limonp/Logger.hpp"       // LIMONP_CHECK

namespace quarn::typing::text::jieba {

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
  RuneStr rune{};                         // the position's code point
  limonp::LocalVector<DagMatch> matches;  // single character first, then longer words by end
  const DictUnit* best_unit = nullptr;    // set by the maximum-probability pass
  double best_weight = 0.0;               // set by the maximum-probability pass
};

// A trie node; `children` is created on the first child. Nodes and maps are owned by the Trie.
struct TrieNode {
  using NextMap = std::unordered_map<Rune, TrieNode*>;

  NextMap* children = nullptr;
  const DictUnit* unit = nullptr;  // the entry whose word ends here, if any
};

// Read-only after construction and then safe for concurrent lookups. The trie owns its nodes
// and maps; the DictUnits it points to are borrowed and must outlive it. Not copyable: nodes
// are owned through raw pointers.
class Trie {
 public:
  // Inserts each (keys[i], values[i]) in order, skipping empty keys; a later equal key replaces
  // the earlier value. Requires keys.size() == values.size().
  Trie(const std::vector<RuneArray>& keys, const std::vector<const DictUnit*>& values)
      : root_(new TrieNode) {
    try {
      LIMONP_CHECK(keys.size() == values.size());
      for (size_t i = 0; i < keys.size(); ++i) Insert(keys[i], values[i]);
    } catch (...) {
      DeleteNode(root_);
      throw;
    }
  }

  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  ~Trie() { DeleteNode(root_); }

  // Returns the entry whose word is exactly the code points of [begin, end), or nullptr.
  const DictUnit* Find(const RuneStr* begin, const RuneStr* end) const {
    if (begin == end) return nullptr;
    const TrieNode* node = root_;
    for (const RuneStr* it = begin; it != end && node != nullptr; ++it) {
      node = Child(node, it->rune);
    }
    return node == nullptr ? nullptr : node->unit;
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
      const TrieNode* node = Child(root_, begin[i].rune);
      if (node == nullptr) {
        dag.matches.push_back(DagMatch{i, nullptr});
        continue;
      }
      dag.matches.push_back(DagMatch{i, node->unit});
      if (max_word_len < 2) continue;
      for (size_t j = i + 1; node->children != nullptr && j < n && j - i + 1 <= max_word_len; ++j) {
        node = Child(node, begin[j].rune);
        if (node == nullptr) break;
        if (node->unit != nullptr) dag.matches.push_back(DagMatch{j, node->unit});
      }
    }
  }

  // Releases `node`'s subtree: each child, then the node's map, then the node. Ignores nullptr.
  static void DeleteNode(TrieNode* node) {
    if (node == nullptr) return;
    if (node->children != nullptr) {
      for (auto& child : *node->children) DeleteNode(child.second);
      delete node->children;
    }
    delete node;
  }

 private:
  // Returns the child of `node` for `rune`, or nullptr.
  static const TrieNode* Child(const TrieNode* node, Rune rune) {
    if (node->children == nullptr) return nullptr;
    const auto it = node->children->find(rune);
    return it == node->children->end() ? nullptr : it->second;
  }

  void Insert(const RuneArray& key, const DictUnit* value) {
    if (key.empty()) return;
    TrieNode* node = root_;
    for (const Rune rune : key) {
      if (node->children == nullptr) node->children = new TrieNode::NextMap;
      TrieNode*& child = (*node->children)[rune];
      if (child == nullptr) child = new TrieNode;
      node = child;
    }
    node->unit = value;
  }

  TrieNode* root_;
};

}  // namespace quarn::typing::text::jieba

#endif  // VEVUVUVIRIV_CSRC_TOKENIZER_JIEBA_TRIE_HPP_
