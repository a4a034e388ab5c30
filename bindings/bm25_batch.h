// Batch arguments and results of the Python class BM25: lists of token lists read into one
// TokenBatch, encoded rows handed to Python as a scipy.sparse.csr_array, and CSR matrices read
// back for scoring.
//
//   const TokenLists lists(docs.handle, "docs");  // TypeError names docs[i][j]
//   SparseRows rows;
//   { pybind11::gil_scoped_release release; bm25.append_documents(lists.batch(), rows); }
//   return ToCsrArray(rows);
//
// The token texts are copied, so the batch stays valid whatever Python does to the lists once
// the interpreter lock is released. Everything here requires the interpreter lock, except where
// a function says it releases it.
#ifndef VEVUVUVIRIV_BINDINGS_BM25_BATCH_H_
#define VEVUVUVIRIV_BINDINGS_BM25_BATCH_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>      // size_t
#include <cstdint>      // int64_t
#include <memory>       // std::unique_ptr of the arena's blocks
#include <string_view>  // texts in the arena
#include <vector>       // the arena's blocks

#include "native/bm25/sparse_rows.h"
#include "native/bm25/sparse_scores.h"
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

// A scipy.sparse CSR matrix, argument or result.
struct CsrArray {
  pybind11::object matrix;
};

// Returns the rows as a scipy.sparse.csr_array of shape (rows, 2**32) with int64 indptr and
// indices and float64 data, moving the arrays out of `rows` (no copy of the data; the indices
// are widened with the interpreter lock released). The matrix is flagged canonical: columns
// ascend within each row, without duplicates.
CsrArray ToCsrArray(bm25::SparseRows& rows);

// A CSR matrix read from Python for scoring: its arrays as int64 and float64 (converted when
// they have other types), indptr as a copy of the one checked, and a view of them.
struct CsrInput {
  pybind11::array_t<int64_t> indptr;
  pybind11::array_t<int64_t> indices;
  pybind11::array_t<double> data;
  int64_t columns = 0;
  bm25::CsrView view{};
};

// Reads a scipy.sparse CSR matrix (csr_array or csr_matrix). Throws pybind11::type_error for
// anything else and pybind11::value_error for inconsistent arrays, naming `name`.
CsrInput ReadCsr(pybind11::handle matrix, const char* name);

// Returns the scores of every query row against every document row as a float64 array of
// shape (query rows, document rows), computed with the interpreter lock released. Throws
// pybind11::value_error when the two have different numbers of columns.
pybind11::array_t<double> Scores(const CsrInput& queries, const CsrInput& documents);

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
struct type_caster<vevu::bindings::detail::CsrArray> {
  PYBIND11_TYPE_CASTER(vevu::bindings::detail::CsrArray, const_name("scipy.sparse.csr_array"));
  bool load(handle src, bool /*convert*/) {
    value.matrix = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(vevu::bindings::detail::CsrArray result, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return result.matrix.release();
  }
};

}  // namespace pybind11::detail

#endif  // VEVUVUVIRIV_BINDINGS_BM25_BATCH_H_
