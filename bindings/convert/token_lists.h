// Token arguments of the Python class BM25 and the weights it returns: one token list (list[str]
// of train, encode_document, encode_query) as views of its texts, its weights as a dict keyed by
// the caller's own token objects, and lists of token lists read into one TokenBatch.
//
//   const TokenLists lists(docs.handle, "docs");  // TypeError names docs[i][j]
//   { const ReleaseGil release; bm25.train(lists.batch()); }
//   return ToDict(tokens, bm25.encode_query(tokens.views));  // keys: the caller's str objects
//
// The texts of a list of token lists are copied, so the batch stays valid whatever Python does
// to the lists once the interpreter lock is released. Everything here requires the interpreter
// lock.
#ifndef VEVUVUVIRIV_BINDINGS_CONVERT_TOKEN_LISTS_H_
#define VEVUVUVIRIV_BINDINGS_CONVERT_TOKEN_LISTS_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // object_is_convertible_to_std_vector: what list[str] takes

#include <cstddef>      // size_t
#include <cstdint>      // uintptr_t
#include <memory>       // std::unique_ptr of the arena's blocks
#include <string>       // the arena of one token list
#include <string_view>  // texts in the arena
#include <vector>       // the arena's blocks

#include "bindings/convert/str.h"  // HasSurrogate, AppendUtf8
#include "native/bm25/bm25.h"      // BM25::SparsePositions
#include "native/bm25/token_batch.h"

namespace vevu::bindings::detail {

// Texts written one after another into blocks that never move, so that a view of a text stays
// valid while more are written and when the arena is moved.
//
//   char* room = arena.Room(3);                // at least 3 bytes
//   std::string_view text = arena.Commit(room, 2);  // the first 2 of them, now kept
class TextArena {
 public:
  // Returns where the next text goes, with room for at least `bytes` bytes.
  char* Room(size_t bytes) {
    if (free_ == nullptr || bytes > static_cast<size_t>(end_ - free_)) NewBlock(bytes);
    return free_;
  }
  // Keeps the `bytes` bytes written at `room` (the last result of Room) and returns them.
  std::string_view Commit(const char* room, size_t bytes) {
    free_ += bytes;
    return std::string_view(room, bytes);
  }

 private:
  void NewBlock(size_t bytes);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  const char* end_ = nullptr;
};

// Token lists read from Python: every token's text (a str's UTF-8, the bytes of bytes and
// bytearray, the decimal text of an int) copied into an arena, and the batch of views into it.
// Moving keeps the views valid; copying is not allowed.
class TokenLists {
 public:
  // Reads `docs`: a sequence (not str or bytes) of sequences of tokens, each token a str, bytes,
  // bytearray or int of at most 64 bits (bool and objects with __index__ count as int), str-like
  // and int tokens not mixed within one list. Throws pybind11::type_error naming the offending
  // part after `name`, for example "docs[3][1] must be str, bytes or int, not float".
  TokenLists(pybind11::handle docs, const char* name);

  const bm25::TokenBatch& batch() const { return batch_; }

 private:
  TextArena texts_;
  bm25::TokenBatch batch_;
};

// A list-of-token-lists argument: pybind11 only checks nothing, so that TokenLists can name
// what is wrong. Its signature text is the stub's.
struct TokenListsArg {
  pybind11::handle handle;
};

// A list[str] argument: each item a str (its UTF-8 text), bytes or bytearray (its bytes), in
// order. `views[i]` is the text of `items[i]`; it points into the item itself (an ASCII str,
// bytes) or into `arena` (the UTF-8 of another str, a copy of a bytearray, which could change
// before the encoder runs). Holds a reference to every item, since a garbage collection while
// the result is built may run code that empties the argument.
struct TokenList {
  TokenList() = default;
  // Copies would release the references twice.
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;
  ~TokenList() { Release(); }

  // Drops every item; requires the interpreter lock.
  void Release() {
    for (PyObject* item : items) Py_DECREF(item);
    items.clear();
  }

  std::vector<PyObject*> items;  // owned references
  std::vector<std::string_view> views;
  std::string arena;
};

// A dict[str, float] result.
struct WeightDict {
  pybind11::dict dict;
};

// Returns the dict of `weights`, keyed by the tokens at their positions in `tokens`: the token
// object itself for an exact str, else the strict UTF-8 decoding of its text (which raises
// UnicodeDecodeError for bytes that are not UTF-8). Inserted in the order of `weights`.
WeightDict ToDict(const TokenList& tokens, const bm25::BM25::SparsePositions& weights);

}  // namespace vevu::bindings::detail

namespace pybind11::detail {

template <>
struct type_caster<vevu::bindings::detail::TokenListsArg> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::TokenListsArg,
                       const_name("collections.abc.Sequence[collections.abc.Sequence[str | bytes "
                                  "| typing.SupportsIndex]]"));
  bool load(handle src, bool /*convert*/) {
    value.handle = src;
    return true;
  }
};

template <>
struct type_caster<vevu::bindings::detail::TokenList> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::TokenList,
                       io_name("collections.abc.Sequence", "list") + const_name("[str]"));

  // Accepts what the list caster of std::vector<std::string> accepts: a sequence other than
  // str or bytes (and, when converting, a generator, set or dict view, read into a tuple first),
  // whose items all load as std::string would.
  bool load(handle src, bool convert) {
    if (!object_is_convertible_to_std_vector(src)) return false;
    if (isinstance<sequence>(src)) return LoadItems(src);
    if (!convert) return false;
    return LoadItems(tuple(reinterpret_borrow<iterable>(src)));
  }

 private:
  bool LoadItems(handle seq) {
    const auto s = reinterpret_borrow<sequence>(seq);
    value.Release();
    value.views.clear();
    value.arena.clear();
    const size_t count = s.size();
    value.items.reserve(count);
    value.views.reserve(count);
    PyObject* const obj = seq.ptr();
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
      // Read in place: nothing here runs Python code, so the list cannot change meanwhile.
      PyObject** const items = PySequence_Fast_ITEMS(obj);
      const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(obj));
      value.arena.reserve(ArenaBound(items, n));
      for (size_t i = 0; i < n; ++i) {
        if (!LoadItem(items[i])) return false;
      }
      return true;
    }
    for (const auto& item : seq) {
      if (!LoadItem(item.ptr())) return false;
    }
    return true;
  }

  // Returns an upper bound of the arena bytes that the n items at `items` need.
  static size_t ArenaBound(PyObject* const* items, size_t n) {
    size_t bound = 0;
    for (size_t i = 0; i < n; ++i) {
      PyObject* item = items[i];
      if (PyUnicode_Check(item) && PyUnicode_IS_READY(item) && !PyUnicode_IS_ASCII(item)) {
        const int kind = PyUnicode_KIND(item);
        bound += static_cast<size_t>(PyUnicode_GET_LENGTH(item)) * (kind == 1 ? 2 : kind + 1);
      } else if (PyByteArray_Check(item)) {
        bound += static_cast<size_t>(PyByteArray_GET_SIZE(item));
      }
    }
    return bound;
  }

  // Adds the text of one item, as std::string's caster would take it: a str as UTF-8 (refused
  // when it has none), bytes and bytearray byte for byte; anything else is refused.
  bool LoadItem(PyObject* obj) {
    namespace s = vevu::bindings;
    std::string& arena = value.arena;
    const char* const old_data = arena.data();
    const size_t offset = arena.size();
    const char* text = nullptr;  // nullptr: the bytes appended to the arena
    size_t size = 0;
    if (PyUnicode_Check(obj)) {
      if (PyUnicode_READY(obj) < 0) {
        PyErr_Clear();
        return false;
      }
      if (PyUnicode_IS_ASCII(obj)) {
        text = static_cast<const char*>(PyUnicode_DATA(obj));
        size = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
      } else {
        if (s::HasSurrogate(obj)) return false;
        s::AppendUtf8(obj, arena);
      }
    } else if (PyBytes_Check(obj)) {
      text = PyBytes_AS_STRING(obj);
      size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
    } else if (PyByteArray_Check(obj)) {
      arena.append(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    } else {
      return false;
    }
    if (text == nullptr) {
      if (arena.data() != old_data) Rebase(old_data, offset);
      size = arena.size() - offset;
      text = size > 0 ? arena.data() + offset : "";  // an empty view never points at the arena
    }
    value.views.emplace_back(text, size);
    Py_INCREF(obj);
    value.items.push_back(obj);
    return true;
  }

  // Points the views into the first `size` bytes of the arena's old block at its new one.
  void Rebase(const char* old_data, size_t size) {
    const auto old_begin = reinterpret_cast<uintptr_t>(old_data);
    for (std::string_view& view : value.views) {
      const auto at = reinterpret_cast<uintptr_t>(view.data());
      if (at >= old_begin && at - old_begin < size) {
        view = std::string_view(value.arena.data() + (at - old_begin), view.size());
      }
    }
  }
};

template <>
struct type_caster<vevu::bindings::detail::WeightDict> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::WeightDict,
                       io_name("collections.abc.Mapping", "dict") + const_name("[str, float]"));

  static handle cast(vevu::bindings::detail::WeightDict weights, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return weights.dict.release();
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_CONVERT_TOKEN_LISTS_H_
