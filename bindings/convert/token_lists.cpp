// Token arguments and weights of the Python class BM25; see token_lists.h.
#include "bindings/convert/token_lists.h"

#include <algorithm>    // std::max of block sizes
#include <charconv>     // std::to_chars of int tokens
#include <cstddef>      // size_t
#include <cstring>      // std::memcpy of token texts
#include <string>       // messages
#include <string_view>  // token views
#include <type_traits>  // std::decay_t of character types
#include <utility>      // std::move

#include "bindings/convert/str.h"  // VisitStr, WriteUtf8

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

WeightDict ToDict(const TokenList& tokens, const bm25::BM25::SparsePositions& weights) {
  WeightDict result;
  for (const auto& [position, weight] : weights) {
    PyObject* const item = tokens.items[position];
    py::object key;
    if (PyUnicode_CheckExact(item)) {
      key = py::reinterpret_borrow<py::object>(item);
    } else {
      const std::string_view text = tokens.views[position];
      key = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
      if (!key) throw py::error_already_set();
    }
    const auto value = py::reinterpret_steal<py::object>(PyFloat_FromDouble(weight));
    if (!value) throw py::error_already_set();
    if (PyDict_SetItem(result.dict.ptr(), key.ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return result;
}

}  // namespace vevu::bindings::detail
