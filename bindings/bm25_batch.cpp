// Batch arguments and results of the Python class BM25; see bm25_batch.h.
#include "bindings/bm25_batch.h"

#include <algorithm>    // std::max of block sizes
#include <charconv>     // std::to_chars of int tokens
#include <cstddef>      // size_t
#include <cstring>      // std::memcpy of token texts
#include <string>       // messages
#include <string_view>  // token views
#include <type_traits>  // std::decay_t of character types
#include <utility>      // std::move
#include <vector>       // the result arrays

#include "bindings/numpy_vector.h"  // ToNumpy
#include "bindings/py_str.h"        // VisitStr, WriteUtf8

namespace py = pybind11;

namespace vevu::bindings::detail {
namespace {

// What a token list holds so far, or why an item is no token.
enum class TokenKind {
  kNone,     // no token yet
  kText,     // str, bytes, bytearray
  kId,       // int or an object with __index__
  kNoToken,  // anything else
  kNoUtf8,   // a str holding a surrogate
  kTooBig,   // an int beyond 64 bits
};

std::string TypeName(PyObject* object) { return Py_TYPE(object)->tp_name; }

bool IsText(PyObject* object) {
  return PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object);
}

// True for the sequences that can hold tokens or token lists: not str, bytes or bytearray.
bool IsList(PyObject* object) { return !IsText(object) && PySequence_Check(object) != 0; }

py::type_error NotA(const std::string& what, const char* expected, PyObject* object) {
  return py::type_error(what + " must be " + expected + ", not " + TypeName(object));
}

// Returns the sequence `list` as a list or tuple (itself when it is one).
py::object Fast(py::handle list) {
  PyObject* const fast = PySequence_Fast(list.ptr(), "not a sequence");
  if (fast == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fast);
}

// Writes the decimal text of the int-like `item` into `texts` and sets `text` to it; returns
// kTooBig, writing nothing, when it does not fit in 64 bits.
TokenKind ReadId(PyObject* item, TextArena& texts, std::string_view& text) {
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(item));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) return TokenKind::kTooBig;
  if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  constexpr size_t kDigits = 20;  // "-9223372036854775808"
  char* const room = texts.Room(kDigits);
  const auto end = std::to_chars(room, room + kDigits, value).ptr;
  text = texts.Commit(room, static_cast<size_t>(end - room));
  return TokenKind::kId;
}

// Writes the UTF-8 form of the str `item` into `texts` and sets `text` to it; returns kNoUtf8,
// keeping nothing, when the str holds a surrogate.
TokenKind ReadStr(PyObject* item, TextArena& texts, std::string_view& text) {
  if (PyUnicode_READY(item) < 0) {
    PyErr_Clear();
    return TokenKind::kNoUtf8;
  }
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(item));
  if (PyUnicode_IS_ASCII(item)) {
    char* const room = texts.Room(length);
    std::memcpy(room, PyUnicode_DATA(item), length);
    text = texts.Commit(room, length);
    return TokenKind::kText;
  }
  return VisitStr(item, [&](const auto* chars, size_t n) {
    char* const room = texts.Room(n * kMaxUtf8Bytes<std::decay_t<decltype(*chars)>>);
    const char* const end = WriteUtf8(chars, n, room);
    if (end == nullptr) return TokenKind::kNoUtf8;
    text = texts.Commit(room, static_cast<size_t>(end - room));
    return TokenKind::kText;
  });
}

// Writes the bytes at `data` into `texts` and sets `text` to them.
TokenKind ReadBytes(const char* data, Py_ssize_t size, TextArena& texts, std::string_view& text) {
  const auto length = static_cast<size_t>(size);
  char* const room = texts.Room(length);
  std::memcpy(room, data, length);
  text = texts.Commit(room, length);
  return TokenKind::kText;
}

// Writes the text of one token into `texts`, sets `text` to it and returns its kind, or returns
// why it is no token (then nothing is kept).
TokenKind ReadToken(PyObject* item, TextArena& texts, std::string_view& text) {
  if (PyUnicode_Check(item)) return ReadStr(item, texts, text);
  if (PyBytes_Check(item))
    return ReadBytes(PyBytes_AS_STRING(item), PyBytes_GET_SIZE(item), texts, text);
  if (PyByteArray_Check(item)) {
    return ReadBytes(PyByteArray_AS_STRING(item), PyByteArray_GET_SIZE(item), texts, text);
  }
  if (PyLong_Check(item) || PyIndex_Check(item)) return ReadId(item, texts, text);
  return TokenKind::kNoToken;
}

// Returns the TypeError for item j of list i of `name`: why it is no token, or (kNone) that
// its kind differs from the list's earlier tokens.
py::type_error TokenError(const std::string& name, Py_ssize_t i, Py_ssize_t j, PyObject* item,
                          TokenKind kind) {
  const std::string list = name + "[" + std::to_string(i) + "]";
  const std::string what = list + "[" + std::to_string(j) + "]";
  switch (kind) {
    case TokenKind::kNoUtf8:
      return py::type_error(what + " is a str without a UTF-8 form (it holds a surrogate)");
    case TokenKind::kTooBig:
      return py::type_error(what + " does not fit in a signed 64-bit integer");
    case TokenKind::kNoToken:
      return py::type_error(what + " must be str, bytes or int, not " + TypeName(item));
    default:
      return py::type_error(list + " mixes str and int tokens: " + what + " is " + TypeName(item));
  }
}

}  // namespace

void TextArena::NewBlock(size_t bytes) {
  constexpr size_t kBlockBytes = size_t{1} << 20;
  const size_t size = std::max(bytes, kBlockBytes);
  blocks_.reserve(blocks_.size() + 1);  // so that the push_back below cannot throw
  std::unique_ptr<char[]> block(new char[size]);
  free_ = block.get();
  end_ = free_ + size;
  blocks_.push_back(std::move(block));
}

TokenLists::TokenLists(py::handle docs, const char* name) {
  const std::string prefix(name);
  if (!IsList(docs.ptr())) throw NotA(prefix, "a list of token lists", docs.ptr());
  const py::object outer = Fast(docs);
  // Room for the tokens of the lists as they are now (converting a token may change them).
  size_t tokens_now = 0;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.ptr()); ++i) {
    PyObject* const doc = PySequence_Fast_GET_ITEM(outer.ptr(), i);
    if (PyList_Check(doc)) tokens_now += static_cast<size_t>(PyList_GET_SIZE(doc));
  }
  batch_.Reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(outer.ptr())), tokens_now);
  // Sizes and items are read again on every step: converting an int-like token may run Python
  // code that changes the lists.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.ptr()); ++i) {
    const auto doc = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(outer.ptr(), i));
    if (!IsList(doc.ptr())) {
      throw NotA(prefix + "[" + std::to_string(i) + "]", "a list of tokens (str, bytes or int)",
                 doc.ptr());
    }
    const py::object tokens = Fast(doc);
    TokenKind kind = TokenKind::kNone;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(tokens.ptr()); ++j) {
      // Held: __index__ may run Python code that drops the list's reference to the item.
      const auto item =
          py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(tokens.ptr(), j));
      std::string_view text;
      const TokenKind token_kind = ReadToken(item.ptr(), texts_, text);
      if (token_kind != TokenKind::kText && token_kind != TokenKind::kId) {
        throw TokenError(prefix, i, j, item.ptr(), token_kind);
      }
      if (kind != TokenKind::kNone && token_kind != kind) {
        throw TokenError(prefix, i, j, item.ptr(), TokenKind::kNone);
      }
      kind = token_kind;
      batch_.Add(text);
    }
    batch_.EndDocument(kind == TokenKind::kId);
  }
}

CsrArray ToCsrArray(bm25::SparseRows& rows) {
  bm25::SparseRows::Arrays arrays = rows.Release();
  const size_t count = arrays.indptr.size() - 1;
  const py::object csr_array = py::module_::import("scipy.sparse").attr("csr_array");
  py::object matrix = csr_array(
      py::make_tuple(ToNumpy(std::move(arrays.data)), ToNumpy(std::move(arrays.indices)),
                     ToNumpy(std::move(arrays.indptr))),
      py::arg("shape") = py::make_tuple(count, uint64_t{1} << 32), py::arg("copy") = false);
  matrix.attr("has_canonical_format") = true;
  return CsrArray{std::move(matrix)};
}

CsrInput ReadCsr(py::handle matrix, const char* name) {
  const std::string what(name);
  const bool is_sparse = py::hasattr(matrix, "format") && py::hasattr(matrix, "indptr") &&
                         py::hasattr(matrix, "indices") && py::hasattr(matrix, "data") &&
                         py::hasattr(matrix, "shape");
  if (!is_sparse) {
    throw py::type_error(what + " must be a scipy.sparse CSR matrix, not " +
                         TypeName(matrix.ptr()));
  }
  const auto format = py::str(matrix.attr("format")).cast<std::string>();
  if (format != "csr") {
    throw py::type_error(what + " must be a scipy.sparse CSR matrix, not one in " + format +
                         " format (convert it with .tocsr())");
  }
  using Int64s = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
  using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
  CsrInput input;
  // indptr is copied (it is rows + 1 values) before it is checked: another thread may write
  // into the caller's array while the scores are computed without the interpreter lock, and
  // the copy keeps every read within the entries whatever it writes. The indices and data are
  // held as they are (most often the matrix's own arrays): any value there is safe to read,
  // and holding them keeps their memory alive and their length fixed.
  const Int64s given_indptr = Int64s::ensure(matrix.attr("indptr"));
  if (!given_indptr) throw py::error_already_set();
  input.indptr = Int64s(given_indptr.size(), given_indptr.data());
  input.indices = Int64s::ensure(matrix.attr("indices"));
  input.data = Doubles::ensure(matrix.attr("data"));
  if (!input.indices || !input.data) throw py::error_already_set();
  const auto shape = py::reinterpret_borrow<py::tuple>(matrix.attr("shape"));
  const auto rows = shape[0].cast<int64_t>();
  input.columns = shape[1].cast<int64_t>();

  const auto invalid = [&](const char* why) {
    return py::value_error(what + " is not a valid CSR matrix: " + why);
  };
  if (given_indptr.ndim() != 1 || input.indices.ndim() != 1 || input.data.ndim() != 1) {
    throw invalid("its arrays are not one-dimensional");
  }
  if (rows < 0 || input.indptr.size() != rows + 1) throw invalid("indptr does not match the rows");
  const int64_t* indptr = input.indptr.data();
  if (indptr[0] != 0) throw invalid("indptr does not start at 0");
  for (int64_t r = 0; r < rows; ++r) {
    if (indptr[r + 1] < indptr[r]) throw invalid("indptr decreases");
  }
  if (indptr[rows] != input.indices.size() || indptr[rows] != input.data.size()) {
    throw invalid("indptr does not end at the number of entries");
  }
  input.view =
      bm25::CsrView{static_cast<size_t>(rows), indptr, input.indices.data(), input.data.data()};
  return input;
}

py::array_t<double> Scores(const CsrInput& queries, const CsrInput& documents) {
  if (queries.columns != documents.columns) {
    throw py::value_error("queries have " + std::to_string(queries.columns) +
                          " columns but documents " + std::to_string(documents.columns));
  }
  py::array_t<double> scores(
      {static_cast<py::ssize_t>(queries.view.rows), static_cast<py::ssize_t>(documents.view.rows)});
  double* const out = scores.mutable_data();
  {
    py::gil_scoped_release release;
    bm25::SparseDotScores(queries.view, documents.view, out);
  }
  return scores;
}

}  // namespace vevu::bindings::detail
